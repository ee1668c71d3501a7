// The log line format: plain lines with their time, journal lines with their
// priority, and when standard error counts as the journal.
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmo;

TEST(LogFormat, JournalLinesCarryTheirPriorityOnEveryLineAndNoTime) {
    // The number in brackets is the syslog priority: 3 for err, 4 for warning, 6 for info. A
    // message's own final line feed is not doubled, a line feed inside it starts a new prefixed
    // line, and an empty message still gives one line.
    struct Case {
        std::string msg;
        LogLevel level;
        std::string want;
    } cases[] = {
        {"dbus: zq.orvane.velmo", LogLevel::info, "<6>dbus: zq.orvane.velmo\n"},
        {"player: PA: Connection refused", LogLevel::err, "<3>player: PA: Connection refused\n"},
        {"mix: reading failed: EIO", LogLevel::warning, "<4>mix: reading failed: EIO\n"},
        {"ends with its own line feed\n", LogLevel::info, "<6>ends with its own line feed\n"},
        {"first\nsecond", LogLevel::err, "<3>first\n<3>second\n"},
        {"", LogLevel::info, "<6>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.msg, c.level, true), c.want) << c.msg;
}

TEST(LogFormat, PlainLinesStartWithTheirTimeWhateverTheLevel) {
    // regex_match must cover the whole text, so a priority prefix or a second line feed would fail
    // it.
    const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} player: PA: gone\n$)");
    for (LogLevel l : {LogLevel::err, LogLevel::warning, LogLevel::info})
        EXPECT_TRUE(std::regex_match(formatLogLine("player: PA: gone", l, false), stamped));
}

TEST(LogFormat, TheJournalIsTheStreamJournalStreamNames) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Both files stay open together, so they cannot share an inode number on one device.
    std::FILE* other = std::tmpfile();
    ASSERT_NE(other, nullptr);
    struct stat st {}, ost {};
    ASSERT_EQ(::fstat(fileno(f), &st), 0);
    ASSERT_EQ(::fstat(fileno(other), &ost), 0);
    // The expected form is device:inode in decimal, taken from fstat on the descriptor.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string theirs = std::to_string(ost.st_dev) + ":" + std::to_string(ost.st_ino);
    // Both begin with the right value, so a comparison that stops at the end of the number would
    // accept them: for "5:12" they are "5:120" and "5:12 ".
    const std::string longer = mine + "0", trailing = mine + " ";
    struct Case {
        // A null pointer stands for an unset variable.
        const char* value;
        bool journal;
    } cases[] = {
        {mine.c_str(), true},
        {theirs.c_str(), false},  // inherited by a child that writes elsewhere
        {nullptr, false},
        {"", false},
        {"12", false},
        {":12", false},
        {"x:y", false},
        {longer.c_str(), false},
        {trailing.c_str(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isJournalStream(fileno(f), c.value), c.journal) << (c.value ? c.value : "(unset)");
    // The value itself is a matching one, so the refusal can only come from the descriptor.
    EXPECT_FALSE(isJournalStream(-1, mine.c_str())) << "a closed descriptor is nobody's journal";
    std::fclose(f);
    std::fclose(other);
}
