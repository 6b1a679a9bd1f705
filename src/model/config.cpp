// Reading and decoding the configuration file.
#include "model/config.hpp"

#include <string>

#include "base/file.hpp"
#include "json/json.hpp"
#include "model/limits.hpp"

namespace model {

// Decodes into a fresh default Config, so a record whose key is missing stays empty; on failure
// the partly filled object is dropped and the caller gets only the decoder's error.
base::Result<Config> DecodeConfig(std::string_view text) {
    Config config;
    if (auto status = json::Unmarshal(text, config, ConfigOptions); !status)
        return base::Fail(std::move(status.error()));
    return config;
}

// The limit works out as 1 << 20 = 1048576 bytes.
base::Result<std::string> ReadConfigText() { return base::ReadFile(std::string(ConfigPath), MaxConfigBytes); }

base::Result<Config> UnmarshalConfig() {
    auto content = ReadConfigText();
    if (!content) return base::Fail(std::move(content.error()));
    return DecodeConfig(*content);
}

}  // namespace model
