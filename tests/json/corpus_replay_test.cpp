// Replays the JSON fuzz target's seed corpus through its entry point with the
// regular compiler, so the target's invariants run with every test run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(JsonFuzzCorpus, SeedsRunClean) {
    const std::filesystem::path corpus = std::filesystem::path(LOGIN_ALERT_SOURCE_DIR) / "fuzz/json/corpus";
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        ++seen;
    }
    EXPECT_GT(seen, 0u);
}
