#include "settings/settings.h"

namespace kvflash {

std::string GlobalOptions::given_as(const std::string& option) const {
    for (const std::string& o : from_environment) {
        if (o != option) continue;
        for (const EnvironmentOption& e : kEnvironmentOptions) {
            if (option == e.option) return e.variable;
        }
    }
    return option;
}

}  // namespace kvflash
