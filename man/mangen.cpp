// Makes the manual pages at build time from what they describe, so that they
// cannot say something else:
//
//   mangen help PROGRAM SOURCE DATE VERSION page.1
//       runs `PROGRAM --help` (and `PROGRAM VERB --help` for each verb it
//       lists) and turns CLI11's layout into roff: the description, the
//       usage line, the option lists and the sections after them.
//   mangen api API.md SOURCE DATE VERSION page.3
//       turns sections of the API document (paragraphs, lists, code, tables)
//       into roff.
//
// SOURCE is roff with a few lines of directives for what is filled in:
// @SYNOPSIS@ @DESCRIPTION@ @OPTIONS@ @COMMANDS@ @SECTIONS@ (help), and
// "@md TITLE@" or "@preamble@" (api); "@DATE@" and "@VERSION@" anywhere.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits at '\n' with getline, so a newline at the very end adds no extra empty line, while blank
// lines in between come back as empty strings. parse_help and md_blocks both rely on seeing those.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Ends the whole program with status 1 when the file cannot be opened, so callers never handle a
// missing input; an empty file comes back as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "mangen: cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv[0] and returns what it wrote to standard output; its standard error is not captured.
// execv does not search PATH, so argv[0] has to be a path. Any end but exit status 0, a signal
// included, stops mangen, so no page is made from half a help text.
std::string run(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        // Once descriptor 1 is the pipe, both original ends are closed so that the program
        // inherits only its standard output.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        // The pointers go into argv's own strings, which outlive the call; execv also needs the
        // null pointer after them.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and 127 makes the parent report the failure.
        _exit(127);
    }
    // The parent must drop its write end before reading: while any write end is open, read never
    // reports the end and the loop below would hang.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waitpid, because a child with more output than the pipe holds would
    // block in write while the parent waited for it.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "mangen: " << argv[0] << " --help failed\n";
        std::exit(1);
    }
    return text;
}

// Strips spaces only, not tabs; a string of nothing but spaces gives "".
std::string trimmed(const std::string& s) {
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// ---- roff text ------------------------------------------------------------------

// Plain text as roff: backslashes escaped, any character beyond ASCII as
// its code point, so that no formatter needs to guess an encoding.
std::string roff(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // A bare '-' is a hyphen to roff and may come out as another character; "\-" keeps
            // option names such as --help searchable and fit to copy.
            out += "\\-";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The lead byte tells how many continuation bytes follow, each adding six bits. For
            // "é", bytes C3 A9: 0x03 shifted by 6 is 0xC0, with 0x29 it is 0xE9, written as
            // \[u00E9]. The i + 1 bound stops a sequence cut off at the end of the string from
            // reading past it.
            unsigned cp = 0;
            int more = 0;
            if ((c & 0xE0) == 0xC0) cp = c & 0x1F, more = 1;
            else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, more = 2;
            else cp = c & 0x07, more = 3;
            for (int k = 0; k < more && i + 1 < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[++i]) & 0x3F);
            char e[16];
            std::snprintf(e, sizeof e, "\\[u%04X]", cp);
            out += e;
        }
    }
    return out;
}

// A line of text that must not be read as a request.
std::string text_line(const std::string& s) {
    // "\&" has no width, so the line no longer begins with a control character. Apply this after
    // roff(), which would turn the backslash into "\e".
    if (!s.empty() && (s[0] == '.' || s[0] == '\'')) return "\\&" + s;
    return s;
}

// Markdown's inline marks as roff fonts: `code` and **strong** bold,
// *emphasis* italic, [text](link) as its text.
std::string inline_md(const std::string& s) {
    // Each mark is handled only if its closing partner exists; otherwise control falls through to
    // the end of the loop and the mark is printed as it stands. Code and emphasis go through
    // roff(), so marks inside them stay literal, while strong text and link text recurse and may
    // hold further marks.
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '`') {
            const std::size_t end = s.find('`', i + 1);
            if (end != std::string::npos) {
                out += "\\fB" + roff(s.substr(i + 1, end - i - 1)) + "\\fR";
                i = end + 1;
                continue;
            }
        }
        // Tested before the single '*', which would otherwise take the first star of "**bold**"
        // for the start of emphasis.
        if (s.compare(i, 2, "**") == 0) {
            const std::size_t end = s.find("**", i + 2);
            if (end != std::string::npos) {
                out += "\\fB" + inline_md(s.substr(i + 2, end - i - 2)) + "\\fR";
                i = end + 2;
                continue;
            }
        }
        // A star followed by a space is literal, as in "2 * 3". The end > i + 1 test keeps an
        // unclosed "**" from becoming an empty emphasis.
        if (s[i] == '*' && i + 1 < s.size() && s[i + 1] != ' ') {
            const std::size_t end = s.find('*', i + 1);
            if (end != std::string::npos && end > i + 1) {
                out += "\\fI" + roff(s.substr(i + 1, end - i - 1)) + "\\fR";
                i = end + 1;
                continue;
            }
        }
        if (s[i] == '[') {
            const std::size_t close = s.find("](", i);
            const std::size_t end = close == std::string::npos ? close : s.find(')', close);
            // The link has to close before the next newline; with no newline, find returns npos,
            // which is greater than any end. The target is dropped.
            if (end != std::string::npos && s.find('\n', i) > end) {
                out += inline_md(s.substr(i + 1, close - i - 1));
                i = end + 1;
                continue;
            }
        }
        // One character, with all the bytes of its UTF-8 sequence.
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        out += roff(s.substr(i, n));
        i += n;
    }
    return out;
}

// ---- CLI11's --help --------------------------------------------------------------

struct Item {
    // term is the left column of a help line, text the description beside or below it, joined into
    // one line.
    std::string term, text;
};
struct Section {
    std::string heading;
    std::vector<Item> items;
    std::vector<std::string> paragraphs;  // after the items
};
struct Help {
    std::string description;
    std::string usage;
    std::vector<Section> sections;
};

// Walks the help text line by line, with `section` as its only state: null until the first
// heading, during which unindented lines form the description. The usage line starts with the path
// the program was run by; it is replaced by the bare name, and help_page counts on that when it
// cuts the name off by length.
Help parse_help(const std::string& text, const std::string& program_path, const std::string& program_name) {
    Help h;
    Section* section = nullptr;
    for (const std::string& line : lines_of(text)) {
        // Blank lines do not separate paragraphs, so all the unindented text of a section ends up
        // in one entry.
        if (line.empty()) continue;
        if (line.rfind("Usage: ", 0) == 0) {
            h.usage = line.substr(7);
            if (h.usage.rfind(program_path, 0) == 0) h.usage = program_name + h.usage.substr(program_path.size());
            continue;
        }
        const bool indented = line[0] == ' ';
        // A heading is unindented, short and ends in a colon: "Options:" gives "Options". Longer
        // lines ending in a colon count as prose.
        if (!indented && line.back() == ':' && line.size() < 40) {
            h.sections.push_back({line.substr(0, line.size() - 1), {}, {}});
            // push_back may move the vector's elements, so the pointer is taken anew after each
            // one.
            section = &h.sections.back();
            continue;
        }
        if (!indented) {
            std::string& into = section ? (section->paragraphs.empty() ? section->paragraphs.emplace_back()
                                                                       : section->paragraphs.back())
                                        : h.description;
            into += (into.empty() ? "" : " ") + line;
            continue;
        }
        if (!section) continue;
        const std::size_t lead = line.find_first_not_of(' ');
        // Items start at most two columns in; anything deeper continues the last item. This also
        // covers a term too long for its column, whose description starts on the next line.
        if (lead > 2 && !section->items.empty()) {  // the description of the item above, or more of it
            std::string& t = section->items.back().text;
            t += (t.empty() ? "" : " ") + trimmed(line);
            continue;
        }
        // Two spaces in a row end the term, so single spaces stay in it: "  --rate INT   Line
        // rate" gives "--rate INT" and "Line rate".
        const std::size_t gap = line.find("  ", lead);
        if (gap == std::string::npos)
            section->items.push_back({trimmed(line), ""});
        else
            section->items.push_back({trimmed(line.substr(0, gap)), trimmed(line.substr(gap))});
    }
    return h;
}

// "-v,--verbose", "--settings TEXT=1,9600,n,8,1", "TYPE INT REQUIRED".
std::string term_roff(const std::string& term) {
    // Only the part before the first space is split at commas, so the commas of a default value
    // stay whole: "-v,--verbose" becomes two bold names, while in "--settings TEXT=1,9600,n,8,1"
    // only "--settings" is bold. A name without a leading dash is a positional or a verb and is
    // set in italics.
    const std::size_t space = term.find(' ');
    const std::string names = term.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : term.substr(space + 1);
    std::string out;
    if (names[0] == '-') {
        std::size_t at = 0;
        while (at <= names.size()) {
            const std::size_t comma = names.find(',', at);
            const std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            out += (out.empty() ? "" : ", ") + ("\\fB" + roff(name) + "\\fR");
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    } else {
        out = "\\fI" + roff(names) + "\\fR";
    }
    if (!rest.empty()) out += " " + roff(rest);
    return out;
}

// .TP takes the next output line as its tag and what follows as the indented body, so the term has
// to stay on one line. skip_help drops the help option, which would otherwise recur under every
// verb.
void items_roff(std::ostream& o, const std::vector<Item>& items, bool skip_help) {
    for (const Item& i : items) {
        if (skip_help && i.term.rfind("-h,--help", 0) == 0) continue;
        o << ".TP\n" << term_roff(i.term) << "\n";
        if (!i.text.empty()) o << text_line(roff(i.text)) << "\n";
    }
}

// The pointer goes into `h`, which must outlive it; null means the help has no such heading.
const Section* find(const Help& h, const std::string& heading) {
    for (const Section& s : h.sections)
        if (s.heading == heading) return &s;
    return nullptr;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char may hold for bytes beyond
    // ASCII, hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Copies the source through, replacing a directive only when it is the entire line. The program is
// run once for the top-level help and once more for each verb at @COMMANDS@.
void help_page(const std::string& program, const std::string& source, std::ostream& o,
               std::map<std::string, std::string>& vars) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    const std::string name = program.substr(program.rfind('/') + 1);
    const Help top = parse_help(run({program, "--help"}), program, name);
    const std::vector<std::string> own = {"Options", "Subcommands", "Positionals"};
    for (const std::string& line : lines_of(source)) {
        if (line == "@SYNOPSIS@") {
            // The name and the space after it are cut off, since .B has printed the name. The min
            // keeps substr from throwing when the usage is empty or is the name alone.
            o << ".B " << roff(name) << "\n" << roff(top.usage.substr(std::min(top.usage.size(), name.size() + 1)))
              << "\n";
        } else if (line == "@DESCRIPTION@") {
            o << text_line(roff(top.description)) << "\n";
        } else if (line == "@OPTIONS@") {
            if (const Section* s = find(top, "Options")) items_roff(o, s->items, false);
        } else if (line == "@COMMANDS@") {
            const Section* verbs = find(top, "Subcommands");
            if (!verbs) continue;
            for (const Item& verb : verbs->items) {
                // The term is passed on as an argument, so it must be the bare verb.
                const Help h = parse_help(run({program, verb.term, "--help"}), program, name);
                o << ".SS " << roff(verb.term) << "\n.B " << roff(name + " " + verb.term) << "\n";
                // The 2 stands for the spaces after the name and after the verb: in "tool send
                // [OPTIONS] FILE" 4 + 4 + 2 characters go, leaving "[OPTIONS] FILE".
                std::string args = h.usage.substr(std::min(h.usage.size(), name.size() + verb.term.size() + 2));
                const Section* options = find(h, "Options");
                // If help is the verb's only option, the list below comes out empty, so the 9
                // characters of "[OPTIONS]" leave the usage line too.
                const bool only_help = !options || (options->items.size() == 1 && options->items[0].term.rfind("-h,", 0) == 0);
                if (args.rfind("[OPTIONS]", 0) == 0 && only_help) args = args.substr(9);
                if (!trimmed(args).empty()) o << roff(trimmed(args)) << "\n";
                o << ".PP\n" << text_line(roff(verb.text)) << "\n";
                if (const Section* s = find(h, "Positionals")) items_roff(o, s->items, false);
                if (const Section* s = find(h, "Options")) items_roff(o, s->items, true);
            }
        } else if (line == "@SECTIONS@") {
            for (const Section& s : top.sections) {
                // The headings in `own` belong to the other directives; the rest follow here in
                // the order the program prints them.
                if (std::find(own.begin(), own.end(), s.heading) != own.end()) continue;
                o << ".SH " << roff(upper(s.heading)) << "\n";
                items_roff(o, s.items, false);
                for (const std::string& p : s.paragraphs) o << ".PP\n" << text_line(roff(p)) << "\n";
            }
        } else {
            // Repeats the search until no key is left, so a value must not contain its own key or
            // the loop would not end.
            std::string l = line;
            for (const auto& [k, v] : vars)
                for (std::size_t at; (at = l.find(k)) != std::string::npos;) l.replace(at, k.size(), v);
            o << l << "\n";
        }
    }
}

// ---- The API document ----------------------------------------------------------

std::vector<std::string> cells(const std::string& row) {
    // A cell is stored when its closing '|' is met, so a row has to end with one. A bar inside
    // backticks is text: "| a | `x|y` |" gives "a" and "`x|y`", the backticks kept for inline_md.
    std::vector<std::string> out;
    std::string cell;
    bool code = false;
    for (std::size_t i = 1; i < row.size(); ++i) {  // past the leading '|'
        const char c = row[i];
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            out.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

// Markdown blocks as roff: paragraphs, "- " lists, fenced code, tables (each
// row a tagged paragraph: the first column the tag, the others under their
// headers), "###" headings.
void md_blocks(const std::vector<std::string>& lines, std::ostream& o) {
    // Source lines gather in `paragraph` until a blank line or another kind of block calls flush,
    // which writes them as one roff line. in_list_item decides whether that is a bullet or a plain
    // paragraph, and is cleared so that the next paragraph is plain again.
    std::string paragraph;
    bool in_list_item = false;
    auto flush = [&] {
        if (paragraph.empty()) return;
        o << (in_list_item ? ".IP \\(bu 2\n" : ".PP\n") << text_line(inline_md(paragraph)) << "\n";
        paragraph.clear();
        in_list_item = false;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind("```", 0) == 0) {
            flush();
            o << ".PP\n.RS 4\n.nf\n";
            // Stops on the closing fence, which the outer loop's ++i then steps over. The code
            // goes through roff() alone, so stars and backticks in it stay literal.
            for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) o << text_line(roff(lines[i])) << "\n";
            o << ".fi\n.RE\n";
            continue;
        }
        if (l.rfind("### ", 0) == 0) {
            flush();
            o << ".SS " << inline_md(l.substr(4)) << "\n";
            continue;
        }
        if (l.rfind("|", 0) == 0) {
            flush();
            const std::vector<std::string> header = cells(l);
            i += 2;  // past the header and the rule under it
            for (; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
                const std::vector<std::string> row = cells(lines[i]);
                std::size_t tag = 0;
                if (header.size() > 2 && header[0] == "#") tag = 1;  // an ordinal column is not the name
                o << ".TP\n" << (row.size() > tag ? text_line(inline_md(row[tag])) : "") << "\n";
                bool first = true;
                for (std::size_t c = 0; c < row.size() && c < header.size(); ++c) {
                    // Empty cells and dashes are left out. An ordinal column is not: with the
                    // columns "#", "Name", "Meaning", the row 3, x, y has the tag x, then "#: 3"
                    // and "Meaning: y".
                    if (c == tag || row[c].empty() || row[c] == "—") continue;
                    // .IP starts another paragraph under the same tag. `first` rather than the
                    // column number decides, as earlier cells may have been skipped.
                    if (!first) o << ".IP\n";
                    // With two columns the single value needs no label.
                    if (header.size() > 2) o << "\\fI" << inline_md(header[c]) << ":\\fR ";
                    o << inline_md(row[c]) << "\n";
                    first = false;
                }
            }
            // The loop stopped on the first line after the table; without this step back the outer
            // ++i would skip it.
            --i;
            continue;
        }
        if (trimmed(l).empty()) {
            flush();
            continue;
        }
        if (l.rfind("- ", 0) == 0) {
            flush();
            in_list_item = true;
            paragraph = l.substr(2);
            continue;
        }
        paragraph += (paragraph.empty() ? "" : " ") + trimmed(l);
    }
    // The last paragraph may have no blank line after it.
    flush();
}

void api_page(const std::string& api, const std::string& source, std::ostream& o,
              std::map<std::string, std::string>& vars) {
    const std::vector<std::string> doc = lines_of(read_file(api));
    // Collects the lines under the "## " heading that equals the title exactly, up to the next "##
    // "; "### " headings do not match that prefix and stay in the section. A title that is not
    // found ends the program, so renaming a heading in the document stops the build instead of
    // emptying the page.
    auto section = [&](const std::string& title) {
        std::vector<std::string> out;
        bool in = false, found = false;
        for (const std::string& l : doc) {
            if (l.rfind("## ", 0) == 0) {
                in = l.substr(3) == title;
                found = found || in;
                continue;
            }
            if (in) out.push_back(l);
        }
        if (!found) {
            std::cerr << "mangen: " << api << " has no section \"" << title << "\"\n";
            std::exit(1);
        }
        return out;
    };
    for (const std::string& line : lines_of(source)) {
        if (line.rfind("@md ", 0) == 0 && line.back() == '@') {
            // Drops the 4 characters of "@md " and the final '@': "@md Errors@" has 11, and 11 - 5
            // = 6 leaves "Errors".
            md_blocks(section(line.substr(4, line.size() - 5)), o);
        } else if (line == "@preamble@") {
            std::vector<std::string> pre;
            // Starts at 1 to leave out the document's first line and ends before the first "## ".
            for (std::size_t i = 1; i < doc.size() && doc[i].rfind("## ", 0) != 0; ++i) pre.push_back(doc[i]);
            md_blocks(pre, o);
        } else {
            std::string l = line;
            for (const auto& [k, v] : vars)
                for (std::size_t at; (at = l.find(k)) != std::string::npos;) l.replace(at, k.size(), v);
            o << l << "\n";
        }
    }
}

}  // namespace

// Returns 2 for wrong arguments and 1 when a file or a run of the program fails.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: mangen help PROGRAM SOURCE DATE VERSION OUT | mangen api API.md SOURCE DATE VERSION OUT\n";
        return 2;
    }
    const std::string mode = argv[1];
    std::map<std::string, std::string> vars = {{"@DATE@", argv[4]}, {"@VERSION@", argv[5]}};
    const std::string source = read_file(argv[3]);
    // The page is built in memory and the output opened only at the end, so an exit on the way
    // leaves an existing page untouched.
    std::ostringstream page;
    if (mode == "help")
        help_page(argv[2], source, page, vars);
    else if (mode == "api")
        api_page(argv[2], source, page, vars);
    else
        return 2;
    // A paragraph break right after a heading is one too many.
    std::string previous;
    std::ostringstream out;
    for (const std::string& line : lines_of(page.str())) {
        // `previous` is the last line written, so this catches the .PP that md_blocks puts first
        // when its directive directly follows a heading in the source.
        if (line == ".PP" && (previous.rfind(".SH", 0) == 0 || previous.rfind(".SS", 0) == 0)) continue;
        out << line << "\n";
        previous = line;
    }
    std::ofstream file(argv[6]);
    file << out.str();
    return file.good() ? 0 : 1;
}
