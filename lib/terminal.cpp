#include "lib/terminal.hpp"

size_t terminal_text(const char* data, size_t len, char* shown, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0) return 0;
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        bool control = c < 0x20 || c == 0x7F;
        if (at + (control ? 4 : 1) >= size) break;  // keep room for the NUL
        if (control) {
            shown[at++] = '\\';
            shown[at++] = 'x';
            shown[at++] = hex[c >> 4];
            shown[at++] = hex[c & 0xF];
        } else {
            shown[at++] = static_cast<char>(c);
        }
    }
    shown[at] = '\0';
    return at;
}
