// terminal_text: which bytes are shown escaped in each character set, and
// its contract with the caller's buffer.
#include "lib/terminal.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

using namespace std::string_literals;

namespace {

std::string shown_as(bool utf8, const std::string& bytes) {
    std::string out(terminal_text_size(bytes.size()), '#');
    size_t n = terminal_text_as(utf8, bytes.data(), bytes.size(), out.data(), out.size());
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

}  // namespace

TEST(TerminalText, EscapesControlsOfEachCharacterSet) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string in_utf8;   // shown in a UTF-8 locale
        std::string in_other;  // shown in any other (C included)
    };
    const Case cases[] = {
        {"C0 controls, DEL", "\x1b[2J\x07\x00\x1f"s + "a\x7f", "\\x1B[2J\\x07\\x00\\x1Fa\\x7F",
         "\\x1B[2J\\x07\\x00\\x1Fa\\x7F"},
        {"TAB and backslash stay", "a\tb\\x", "a\tb\\x", "a\tb\\x"},
        {"lone C1 bytes",
         "\x9b"
         "2J\x9d"
         "0;t\x9c\x80\x9f",
         "\\x9B2J\\x9D0;t\\x9C\\x80\\x9F", "\\x9B2J\\x9D0;t\\x9C\\x80\\x9F"},
        {"U+009B, U+0080 encoded", "\xc2\x9b\xc2\x80", "\\xC2\\x9B\\xC2\\x80",
         "\xc2\\x9B\xc2\\x80"},
        {"U+00A0 and U+00E9 stay", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"continuation bytes 0x80-0x9F of valid characters", "\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\\x82\xac\xf0\\x9F\\x98\\x80"},
        {"a character cut short", "\xe2\x82", "\xe2\\x82", "\xe2\\x82"},
        {"overlong forms", "\xc1\x9b\xe0\x82\x9b", "\xc1\\x9B\xe0\\x82\\x9B",
         "\xc1\\x9B\xe0\\x82\\x9B"},
        {"a surrogate", "\xed\xa0\x80", "\xed\xa0\\x80", "\xed\xa0\\x80"},
        {"bytes from 0xA0 up stay", "\xa0\xff\xfe", "\xa0\xff\xfe", "\xa0\xff\xfe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_as(true, c.bytes), c.in_utf8) << c.what << ", UTF-8";
        EXPECT_EQ(shown_as(false, c.bytes), c.in_other) << c.what << ", other";
    }
}

// A buffer too small for the whole text gets whole units only (a byte, an
// escape, a UTF-8 character), never a byte past its size, and a NUL.
TEST(TerminalText, KeepsToTheCallersBuffer) {
    struct Case {
        bool utf8;
        std::string bytes;
        size_t size;
        std::string shown;
    };
    const Case cases[] = {
        {false, "ab\x1b", 1, ""},
        {false, "ab\x1b", 2, "a"},
        {false, "ab\x1b", 3, "ab"},
        {false, "ab\x1b", 5, "ab"},
        {false, "ab\x1b", 6, "ab"},
        {false, "ab\x1b", 7, "ab\\x1B"},
        {false, "\x7f", 5, "\\x7F"},
        {false, "\x7f", 4, ""},
        {false, "\x9b", 5, "\\x9B"},
        {true, "\xc3\xa9", 2, ""},
        {true, "\xc3\xa9", 3, "\xc3\xa9"},
        {true, "\xc2\x9b", 8, ""},
        {true, "\xc2\x9b", 9, "\\xC2\\x9B"},
    };
    const size_t guard = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.shown << "\" in " << c.size);
        std::string buffer(c.size + guard, '#');
        size_t n = terminal_text_as(c.utf8, c.bytes.data(), c.bytes.size(), buffer.data(), c.size);
        ASSERT_LT(n, c.size);
        EXPECT_EQ(buffer.substr(0, n), c.shown);
        EXPECT_EQ(buffer[n], '\0');
        EXPECT_EQ(buffer.substr(c.size), std::string(guard, '#')) << "written past the size";
    }
    // No room at all: nothing is written, not even the NUL.
    char none = '#';
    EXPECT_EQ(terminal_text_as(false, "a", 1, &none, 0), 0u);
    EXPECT_EQ(none, '#');
}

// The character set is the one the environment names, as setlocale(LC_CTYPE,
// "") would take it: LC_ALL, else LC_CTYPE, else LANG; none is the C locale.
// Each row runs in a child, which reads the environment afresh.
TEST(TerminalText, TakesTheCharacterSetFromTheEnvironment) {
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "C.UTF-8", true},
        {nullptr, nullptr, "en_US.utf8", true},
        {nullptr, nullptr, "de_DE.UTF-8@euro", true},
        {nullptr, nullptr, "de_DE.ISO-8859-1", false},
        {nullptr, "POSIX", "C.UTF-8", false},
        {"", "en_GB.UTF-8", "C", true},
        {"C", "en_GB.UTF-8", "en_GB.UTF-8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "LC_ALL=" << (c.lc_all ? c.lc_all : "(unset)")
                                          << " LC_CTYPE=" << (c.lc_ctype ? c.lc_ctype : "(unset)")
                                          << " LANG=" << (c.lang ? c.lang : "(unset)"));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto set = [](const char* name, const char* value) {
                value ? setenv(name, value, 1) : unsetenv(name);
            };
            set("LC_ALL", c.lc_all);
            set("LC_CTYPE", c.lc_ctype);
            set("LANG", c.lang);
            // U+009B: both bytes escaped in UTF-8, only 0x9B otherwise.
            char shown[terminal_text_size(2)];
            terminal_text("\xc2\x9b", 2, shown, sizeof shown);
            _exit(std::strcmp(shown, "\\xC2\\x9B") == 0  ? 1
                  : std::strcmp(shown, "\xc2\\x9B") == 0 ? 2
                                                         : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.utf8 ? 1 : 2);
    }
}
