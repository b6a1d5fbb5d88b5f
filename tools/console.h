// The CLI's own terminal: security codes read without echo, and the Escape
// key and countdown during the swipe and PIN waits. Whatever mode the
// terminal is put in is restored on every way out: return, exception, and
// the signals that end the process.
#pragma once

#include <string>

namespace m7::cli {

// A text that is wiped from memory when it goes.
class SecretText {
public:
    SecretText() { text_.reserve(256); }  // room enough that the text is never moved
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string& text() { return text_; }
    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

// Reads one line: with `prompt` on the terminal and without echo when
// standard input is a terminal, else from standard input as it comes. The
// line ends are dropped. False at end of input or when nothing can be read.
bool read_hidden_line(const char* prompt, SecretText& line);

// Reads one line with echo: a prompt on the terminal when standard input is
// one, else plainly from standard input.
bool read_line(const char* prompt, std::string& line);

// For the length of a library wait: the library's Escape query reads the
// terminal (raw, non-blocking, no echo) and answers whether Esc came; a
// countdown of `seconds` shows on standard error when that is a terminal.
class EscapeWait {
public:
    EscapeWait(const char* what, unsigned seconds);
    ~EscapeWait();
    EscapeWait(const EscapeWait&) = delete;
    EscapeWait& operator=(const EscapeWait&) = delete;
};

}  // namespace m7::cli
