#include "lib/terminal.hpp"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// The length of the valid UTF-8 character that starts the `len` bytes at
// `s`: 2 to 4, or 0 when none does (a stray continuation byte, a sequence
// cut short, an overlong form, a surrogate or a value past U+10FFFF).
static size_t utf8_length(const unsigned char* s, size_t len) {
    unsigned c = s[0];
    size_t n;
    unsigned value, least;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, value = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, value = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, value = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (len < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (s[i] & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return n;
}

size_t terminal_text_as(bool utf8, const char* data, size_t len, char* shown, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0) return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        // One unit at a time: a byte, or in UTF-8 a whole character, which
        // is shown whole or not at all.
        unsigned char c = in[i];
        size_t take = 1;
        bool escape;
        if (c < 0x80) {
            escape = (c < 0x20 && c != '\t') || c == 0x7F;
        } else if (!utf8) {
            escape = c <= 0x9F;
        } else if (size_t n = utf8_length(in + i, len - i)) {
            take = n;
            escape = c == 0xC2 && in[i + 1] <= 0x9F;  // U+0080-U+009F
        } else {
            escape = c <= 0x9F;
        }
        size_t need = escape ? 4 * take : take;
        if (need >= size - at) break;  // keep room for the NUL
        for (size_t j = i; j < i + take; ++j) {
            if (escape) {
                shown[at++] = '\\';
                shown[at++] = 'x';
                shown[at++] = hex[in[j] >> 4];
                shown[at++] = hex[in[j] & 0xF];
            } else {
                shown[at++] = static_cast<char>(in[j]);
            }
        }
        i += take;
    }
    shown[at] = '\0';
    return at;
}

// The codeset is what follows the '.' of a locale name such as
// "en_US.UTF-8" or "C.utf8" (up to a '@' modifier).
static bool names_utf8(const char* locale) {
    const char* dot = locale ? strchr(locale, '.') : nullptr;
    if (!dot) return false;
    const char* codeset = dot + 1;
    const char* end = strchr(codeset, '@');
    size_t n = end ? static_cast<size_t>(end - codeset) : strlen(codeset);
    return (n == 5 && strncasecmp(codeset, "UTF-8", 5) == 0) ||
           (n == 4 && strncasecmp(codeset, "UTF8", 4) == 0);
}

// Whether the user's character set, as the environment names it, is UTF-8.
static bool terminal_is_utf8() {
    // Read once: -1 until then. Threads that race to read it find the same.
    static std::atomic<int> utf8{-1};
    int known = utf8.load(std::memory_order_relaxed);
    if (known >= 0) return known;
    // The first of these that is set and not empty names the locale, as
    // setlocale(LC_CTYPE, "") would take it.
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    known = names_utf8(locale);
    utf8.store(known, std::memory_order_relaxed);
    return known;
}

size_t terminal_text(const char* data, size_t len, char* shown, size_t size) {
    return terminal_text_as(terminal_is_utf8(), data, len, shown, size);
}
