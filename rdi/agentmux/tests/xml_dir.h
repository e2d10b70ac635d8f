// Description files for the module server's tests: a scratch folder named by TARNCONF, an
// empty current directory, and the files written into them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace muxtest {

inline const char* kMarked = "<?xml version=\"1.0\"?>\n<!DOCTYPE tarnperip SYSTEM \"tarnperip.dtd\">\n";

// Each test gets its own folders; TARNCONF names the first, the current directory is the
// second, RIVEROD is unset.
class XmlDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/agentmux-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        conf_ = base_ + "/conf";
        cwd_ = base_ + "/cwd";
        std::filesystem::create_directories(conf_);
        std::filesystem::create_directories(cwd_);
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(cwd_);
        setenv("TARNCONF", conf_.c_str(), 1);
        unsetenv("RIVEROD");
    }
    void TearDown() override {
        std::filesystem::current_path(oldCwd_);
        unsetenv("TARNCONF");
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    // A marked description file holding body inside the document element.
    void Write(const std::string& dir, const std::string& name, const std::string& body, bool marked = true) {
        std::ofstream(dir + "/" + name) << (marked ? kMarked : "<?xml version=\"1.0\"?>\n\n") << "<tarnperip>\n"
                                        << body << "</tarnperip>\n";
    }
    void WriteRaw(const std::string& dir, const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string base_, conf_, cwd_;
    std::filesystem::path oldCwd_;
};

}  // namespace muxtest
