// Outputs that would write into an input or into one another: the same file
// by its device and inode (its volume and file index on Windows), not by its
// name, so that a link or another spelling of the path is caught too.
#pragma once

#include <string>
#include <vector>

namespace kvflash {

struct NamedFile {
    std::string role;  // how the command line names it: "the image", "--task hex:a.hex", "--log"
    std::string path;
};

// Empty when every output is a file of its own; else the refusal, naming
// both. "-" (standard input or output) and empty paths are no files, but
// for --log and --report, which write a file named "-".
std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

}  // namespace kvflash
