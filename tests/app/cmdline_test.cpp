/*
 * Feeds argument lists to parseCommandLine and checks both outcomes: a parsed command with a port
 * and paths, or a refusal that carries an exit code and a message. Each test is a table, so a new
 * form is one more row. Options are read up to the first argument that is not one, and what
 * follows is kept verbatim as paths.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

using namespace velmo::app;

TEST(CommandLine, Forms) {
    struct Case {
        std::vector<std::string> args;
        int http;
        std::vector<std::string> paths;
    };
    // A lone "-" is a path, while "--" is consumed and ends the options. The value after -http may
    // itself start with a dash: -5 is accepted as an integer, with no check that it is a usable
    // port.
    const std::vector<Case> cases = {
        {{}, 0, {}},
        {{"-http", "8080"}, 8080, {}},
        {{"-http=8080"}, 8080, {}},
        {{"--http", "8080", "a.mp3"}, 8080, {"a.mp3"}},
        {{"--http=0", "a.mp3", "b.m3u"}, 0, {"a.mp3", "b.m3u"}},
        {{"a.mp3", "-http", "1"}, 0, {"a.mp3", "-http", "1"}},  // options end at the first path
        {{"--", "-http"}, 0, {"-http"}},
        {{"-", "x"}, 0, {"-", "x"}},
        {{"-http", "-5"}, -5, {}},
    };
    for (const auto& c : cases) {
        auto r = parseCommandLine(c.args);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.cmd.http, c.http);
        EXPECT_EQ(r.cmd.paths, c.paths);
    }
}

TEST(CommandLine, HelpAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* firstLine;
    };
    const std::vector<Case> cases = {
        {{"-h"}, 0, "Usage of velmo:"},
        {{"--help"}, 0, "Usage of velmo:"},
        {{"-port", "1"}, 2, "flag provided but not defined: -port"},
        {{"-http"}, 2, "flag needs an argument: -http"},
        {{"-http", "abc"}, 2, "invalid value \"abc\" for flag -http: parse error"},
        {{"-http=1.5"}, 2, "invalid value \"1.5\" for flag -http: parse error"},
        {{"---http=1"}, 2, "bad flag syntax: ---http=1"},
    };
    for (const auto& c : cases) {
        auto r = parseCommandLine(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine);
        // The usage text follows the first line in every message, for help as well as for errors.
        EXPECT_NE(r.message.find("  -http int\n    \tHTTP server port (0 = use settings.json)\n"), std::string::npos);
    }
}
