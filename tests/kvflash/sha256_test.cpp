// The SHA-256 behind the report's image digests, against the FIPS 180-4
// examples published by NIST.
#include "output/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace kvflash {
namespace {

std::string digest_of(const std::string& message, std::size_t piece) {
    Sha256 sha;
    for (std::size_t at = 0; at < message.size(); at += piece) {
        sha.update(message.data() + at, std::min(piece, message.size() - at));
    }
    return sha256_hex(sha.finish());
}

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Whole, and in pieces that fall across the 64-byte blocks every way.
TEST(KvflashSha256, NistVectors) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(digest_of(v.message, v.message.size() + 1), v.digest) << v.name;
        for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 8192u}) {
            EXPECT_EQ(digest_of(v.message, piece), v.digest) << v.name << " in pieces of " << piece;
        }
    }
}

TEST(KvflashSha256, FileDigestIsTheBytesDigest) {
    // A name of its own: other runs of these tests may share the folder.
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      ("kvflash_sha256_" + std::to_string(std::random_device{}()) + ".bin");
    const std::string& message = kVectors[3].message;
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(message.data(), 1, message.size(), f), message.size());
    ASSERT_EQ(std::fclose(f), 0);
    std::string hex;
    const bool read = sha256_file(path.string(), hex);
    std::filesystem::remove(path);
    EXPECT_TRUE(read);
    EXPECT_EQ(hex, kVectors[3].digest);

    hex = "unchanged";
    EXPECT_FALSE(sha256_file(path.string(), hex));
    EXPECT_EQ(hex, "unchanged");
}

}  // namespace
}  // namespace kvflash
