// crosstalk-trace: every scenario of the tour run under strace and drawn as
// a sequence diagram.
//
//   crosstalk-trace run  --tour TOUR --out DIR [--jobs N] [NAME...]
//       play the named scenarios (all when none are named), several at once,
//       each under strace inside its own namespaces; for each writes
//       DIR/NAME.strace (the trace), NAME.txt (the transcript), NAME.events
//       (one event a line), NAME.mmd (the diagram) and NAME.status
//   crosstalk-trace html --tour TOUR --out DIR
//       the report: DIR/index.html (every traced scenario's summary, verdict
//       and a link to its page), DIR/NAME.html (its diagram, drawn in the
//       browser by DIR/mermaid.min.js, its messages and transcript) and
//       DIR/NAME.trace.html (its trace, a link target per line)
//   crosstalk-trace readme --tour TOUR --out DIR --source SRC
//       put each traced scenario's diagram into its folder's README.md,
//       between the markers <!-- trace NAME --> and <!-- end trace NAME -->
//       (added at the end of the README the first time)
//
// Scenario names come from the tour; a name it does not know is refused
// before anything is written, and every file is DIR/NAME.something.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trace/diagram.hpp"
#include "trace/page.hpp"
#include "trace/strace.hpp"

namespace {

// What the command line asks for. Zero jobs means one per online processor, and no names means
// every scenario; only run looks at these two. Only readme needs source.
struct Options {
    std::string tour, out, source;
    int jobs = 0;
    std::vector<std::string> names;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: crosstalk-trace run --tour TOUR --out DIR [--jobs N] [NAME...]\n"
                 "       crosstalk-trace html --tour TOUR --out DIR\n"
                 "       crosstalk-trace readme --tour TOUR --out DIR --source SRC\n");
    std::exit(2);
}

// A file that cannot be read gives an empty string, the same as an empty file. verdict relies on
// this to report a missing status as unknown.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's whole content. The directory must exist already: no verb creates it.
bool spill(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Runs argv[0], which must be a path since execv does not search PATH, and collects its standard
// output. The exit status is dropped: a command that cannot start gives empty text, which run then
// reports as having no scenarios.
std::string command_output(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit, not exit: the child holds a copy of the parent's stdio buffers and must not flush
        // them a second time.
        _exit(127);
    }
    // The parent's copy of the write end has to go before the loop below, or read would never see
    // end of file. This also ends the loop at once when fork failed.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Reaped only after the pipe is drained: a child with more output than the pipe holds would
    // block in write, and waiting for it first would hang both.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return text;
}

struct Scenario {
    std::string name, summary, folder;
};

// Every scenario the tour knows, from one `tour --describe`.
std::vector<Scenario> scenarios(const std::string& tour) {
    // A "name" line opens a new entry and the fields after it belong to that entry until the next
    // name. For "name\trpc" then "folder\trpc_demo", the second line fills the folder of the entry
    // just added. Fields not used here, such as panes and services, are passed over.
    std::vector<Scenario> all;
    std::istringstream describe(command_output({tour, "--describe"}));
    std::string line;
    while (std::getline(describe, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string field = line.substr(0, tab), value = line.substr(tab + 1);
        if (field == "name") all.push_back({value, "", ""});
        // Guards the back() calls below against fields that come before the first name.
        if (all.empty()) continue;
        if (field == "summary") all.back().summary = value;
        if (field == "folder") all.back().folder = value;
    }
    return all;
}

// A name that can stand for a file in the report's folder.
bool plain_name(const std::string& name) {
    // A slash could lead out of the folder, and a leading dash could be taken for an option when
    // the name is passed on to the tour.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name[0] != '-';
}

std::vector<trace::Event> events_of(const std::string& out, const std::string& name) {
    return trace::parse_file(out + "/" + name + ".strace");
}

// The trace of one scenario into its events and diagram; returns the number
// of arrows drawn.
int convert(const std::string& out, const std::string& name) {
    auto events = events_of(out, name);
    std::ostringstream list;
    // Times are listed relative to the first event: with a first event at 100.25, one at 101.75 is
    // shown as 1.500000. An empty trace still produces both files.
    double t0 = events.empty() ? 0 : events.front().time;
    for (const auto& e : events) {
        char when[32];
        std::snprintf(when, sizeof when, "%9.6f ", e.time - t0);
        list << when << trace::describe(e) << "\n";
    }
    spill(out + "/" + name + ".events", list.str());
    // Drawn without folding, so the .mmd file, which readme later copies, holds the infrastructure
    // arrows too.
    trace::Drawing drawing = trace::draw(trace::build_diagram(events), false);
    spill(out + "/" + name + ".mmd", drawing.text);
    return static_cast<int>(drawing.arrows.size());
}

// Keeps up to `jobs` tours running, and turns each trace into its files as its tour ends. With
// three names and two jobs, two start, the first to end makes room for the third, and the last two
// are then waited for. Returns 0 if all passed, 1 if one failed or fork did, and 2 when nothing
// was started.
int run(const Options& o) {
    auto known = scenarios(o.tour);
    if (known.empty()) {
        std::fprintf(stderr, "crosstalk-trace: no scenarios (is %s built?)\n", o.tour.c_str());
        return 2;
    }
    std::vector<std::string> names = o.names;
    if (names.empty())
        for (auto& s : known) names.push_back(s.name);
    // Every name checked before anything runs or is written.
    for (auto& name : names) {
        bool found = std::any_of(known.begin(), known.end(),
                                 [&](const Scenario& s) { return s.name == name; });
        if (!found || !plain_name(name)) {
            std::fprintf(stderr,
                         "crosstalk-trace: no scenario named \"%s\" (tour --list names them)\n",
                         name.c_str());
            return 2;
        }
    }
    using Clock = std::chrono::steady_clock;
    struct Running {
        std::string name;
        Clock::time_point begin;
    };
    // The children not yet reaped, by pid, so that the pid waitpid returns leads back to a name
    // and a start time.
    std::map<pid_t, Running> running;
    size_t next = 0;
    int failed = 0;
    int jobs = o.jobs > 0 ? o.jobs : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    auto begin_all = Clock::now();
    while (next < names.size() || !running.empty()) {
        while (next < names.size() && static_cast<int>(running.size()) < jobs) {
            const std::string& name = names[next++];
            // Gives TOUR --wrap NAME -- strace OPTIONS -o FILE. The tour adds its own path and
            // --isolated NAME behind this, so strace's options must be complete here and nothing
            // may follow the file name.
            std::vector<std::string> argv{o.tour, "--wrap", name, "--", "strace"};
            for (auto& opt : trace::strace_options()) argv.push_back(opt);
            argv.insert(argv.end(), {"-o", o.out + "/" + name + ".strace"});
            std::string transcript = o.out + "/" + name + ".txt";
            // Text still buffered at the fork would exist in both processes and could be written
            // twice.
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("crosstalk-trace: fork");
                return 1;
            }
            if (pid == 0) {
                FILE* f = std::freopen(transcript.c_str(), "w", stdout);
                if (f == nullptr) _exit(127);
                // Standard error joins the transcript through the same open file, so both streams
                // share one offset and neither overwrites the other.
                dup2(1, 2);
                std::vector<char*> args;
                for (auto& a : argv) args.push_back(a.data());
                args.push_back(nullptr);
                execv(args[0], args.data());
                _exit(127);
            }
            running[pid] = {name, Clock::now()};
        }
        int status = 0;
        // Waits for whichever child ends first, not the oldest, so a slow scenario does not keep
        // the other slots empty.
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0) break;
        auto it = running.find(done);
        if (it == running.end()) continue;
        double seconds = std::chrono::duration<double>(Clock::now() - it->second.begin).count();
        bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A copy, since the erase below destroys the string in the map.
        const std::string name = it->second.name;
        running.erase(it);
        // Done for failed scenarios too, so their diagrams can show how far they got. It runs here
        // in the parent, one trace at a time, while the other children go on.
        int arrows = convert(o.out, name);
        char status_line[128];
        std::snprintf(status_line, sizeof status_line, "%s %.1f\n", passed ? "PASS" : "FAIL",
                      seconds);
        // The verdict is the tour's exit status alone; the number of arrows has no part in it.
        spill(o.out + "/" + name + ".status", status_line);
        std::printf("%-22s %-5s %6.1f s %5d arrows  %s/%s.mmd\n", name.c_str(),
                    passed ? "PASS" : "FAIL", seconds, arrows, o.out.c_str(), name.c_str());
        failed += !passed;
    }
    // The time is wall-clock time for the whole run, so with several jobs it can be less than the
    // sum of the scenarios' times.
    std::printf("%zu scenarios traced in %.1f s: %zu passed, %d failed\n", names.size(),
                std::chrono::duration<double>(Clock::now() - begin_all).count(),
                names.size() - failed, failed);
    return failed ? 1 : 0;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// "PASS 12.3" -> {"PASS", "12.3"}.
std::pair<std::string, std::string> verdict(const std::string& status_file) {
    std::istringstream status(slurp(status_file));
    std::string word, seconds;
    // Words that are not there leave their strings empty, and these become "unknown" and "?"
    // below, so a trace without a status file still gets a page.
    status >> word >> seconds;
    return {word.empty() ? "unknown" : word, seconds.empty() ? "?" : seconds};
}

// Turns indexes into the diagram's arrows into the message numbers of the table, which start at 1:
// {0, 2, 5} becomes "1 3 6". This has to agree with the "n" of the rows in scenario_pages.
std::string numbers(const std::vector<size_t>& arrows) {
    std::string text;
    for (size_t i : arrows) text += (text.empty() ? "" : " ") + std::to_string(i + 1);
    return text;
}

// One scenario's page and its trace page; the index's row for it.
trace::Values scenario_pages(const Options& o, const Scenario& s) {
    // Everything is worked out again from the .strace file, not read from .events or .mmd, so html
    // needs only the trace; the transcript and status may be missing. The same values fill the
    // scenario's page and, returned, its row in the index.
    const std::string base = o.out + "/" + s.name;
    trace::Diagram d = trace::build_diagram(events_of(o.out, s.name));
    trace::Drawing full = trace::draw(d, false);
    // Only a diagram with infrastructure arrows has something to fold. Then the main view is the
    // folded drawing and the full one goes along as an extra; otherwise one drawing serves and the
    // extra list stays empty.
    bool folds = std::any_of(d.arrows.begin(), d.arrows.end(),
                             [](const trace::Arrow& a) { return a.infrastructure; });
    trace::Drawing main = folds ? trace::draw(d, true) : full;
    auto [word, seconds] = verdict(base + ".status");

    trace::Values v;
    v.text = {{"name", s.name},
              {"summary", s.summary},
              {"verdict", word},
              {"seconds", seconds},
              {"arrows", std::to_string(full.arrows.size())},
              {"page", s.name + ".html"},
              {"trace_page", s.name + ".trace.html"},
              {"main", main.text},
              {"main_arrows", numbers(main.arrows)},
              {"transcript", slurp(base + ".txt")}};
    if (folds) {
        trace::Values extra;
        extra.text = {{"full", full.text},
                      {"full_arrows", numbers(full.arrows)},
                      // Signed: the notes standing for hidden runs can break
                      // up a fold, and the main view then draws more lines.
                      {"hidden", std::to_string(static_cast<long>(full.arrows.size()) -
                                                static_cast<long>(main.arrows.size()))}};
        v.lists["infrastructure"] = {extra};
    } else {
        v.lists["infrastructure"] = {};
    }
    auto& rows = v.lists["messages"];
    // The table lists all arrows, folded ones included, so its numbering holds for both drawings.
    for (size_t i = 0; i < d.arrows.size(); ++i) {
        const trace::Arrow& a = d.arrows[i];
        trace::Values row;
        row.text = {{"n", std::to_string(i + 1)},
                    {"kind", a.infrastructure ? "infrastructure" : "call"},
                    {"from", a.from},
                    {"to", a.to},
                    {"label", a.label},
                    {"hex", a.data.empty() && !a.data_cut ? "—" : trace::hex(a.data, a.data_cut)},
                    {"line", std::to_string(a.line)}};
        rows.push_back(std::move(row));
    }

    trace::Values lines;
    lines.text = {{"name", s.name}, {"page", s.name + ".html"}};
    std::istringstream strace(slurp(base + ".strace"));
    std::string line;
    // Counted from 1 and without skipping empty lines, so that n is the line's number in the
    // .strace file.
    for (int n = 1; std::getline(strace, line); ++n)
        lines.lists["lines"].push_back({{{"n", std::to_string(n)}, {"text", line}}, {}});

    if (!spill(base + ".html", trace::fill(trace::page::scenario_html, v)) ||
        !spill(base + ".trace.html", trace::fill(trace::page::trace_html, lines)))
        std::perror(base.c_str());
    // A page that could not be written is reported but does not stop the report: the index still
    // gets its row.
    return v;
}

int html(const Options& o) {
    // Only a warning, because the message tables, transcripts and trace pages do not depend on the
    // drawing script.
    if (!exists(o.out + "/mermaid.min.js"))
        std::fprintf(stderr,
                     "crosstalk-trace: %s/mermaid.min.js is missing: the diagrams will not draw\n",
                     o.out.c_str());
    trace::Values index;
    auto& rows = index.lists["scenarios"];
    // Rows keep the tour's order. A scenario without a trace in the folder is left out, so a
    // report after a partial run covers whatever traces are there, older ones included.
    for (auto& s : scenarios(o.tour))
        if (plain_name(s.name) && exists(o.out + "/" + s.name + ".strace"))
            rows.push_back(scenario_pages(o, s));
    bool written = spill(o.out + "/report.css", std::string(trace::page::report_css)) &&
                   spill(o.out + "/report.js", std::string(trace::page::report_js)) &&
                   spill(o.out + "/index.html", trace::fill(trace::page::index_html, index));
    if (!written) {
        std::perror("crosstalk-trace: index.html");
        return 1;
    }
    std::printf("%s/index.html: %zu scenarios\n", o.out.c_str(), rows.size());
    return 0;
}

int readme(const Options& o) {
    // Grouped by folder so that each README is read once, takes all its diagrams in memory and is
    // written once. Within a folder the tour's order is kept.
    std::map<std::string, std::vector<Scenario>> by_folder;
    for (auto& s : scenarios(o.tour))
        if (plain_name(s.name) && exists(o.out + "/" + s.name + ".mmd") && !s.folder.empty())
            by_folder[s.folder].push_back(s);
    for (auto& [folder, list] : by_folder) {
        std::string path = o.source + "/" + folder + "/README.md";
        std::string text = slurp(path);
        for (auto& s : list) {
            std::string begin = "<!-- trace " + s.name + " -->";
            std::string end = "<!-- end trace " + s.name + " -->";
            std::string block =
                begin + "\n```mermaid\n" + slurp(o.out + "/" + s.name + ".mmd") + "```\n" + end;
            // Both markers must be there, in this order, for the block to be replaced; otherwise a
            // new one is appended and the text found is left as it was.
            size_t b = text.find(begin), e = text.find(end);
            if (b != std::string::npos && e != std::string::npos && e > b) {
                // The range covers both markers, since the block brings its own. With begin at 100
                // and "<!-- end trace rpc -->", 22 characters, at 300, 222 characters are
                // replaced. Text outside the markers stays, and running again with the same
                // diagram changes nothing.
                text.replace(b, e + end.size() - b, block);
            } else {
                // The search runs on the text as edited so far, so the second new scenario of a
                // folder finds the heading that the first one added.
                if (text.find("## Seen in a trace") == std::string::npos)
                    text +=
                        "\n## Seen in a trace\n\n"
                        "Each scenario as `./crosstalk report` draws it from a real run "
                        "under `strace -f` (regenerate with `./crosstalk report --readme`; "
                        "the legend is in the report).\n";
                text += "\n### " + s.name + "\n\n" + block + "\n";
            }
        }
        // Stops at the first README that cannot be written; those of earlier folders keep their
        // new diagrams.
        if (!spill(path, text)) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s: %zu diagrams\n", path.c_str(), list.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each scenario's result appear as it ends even when the output goes to a
    // pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) usage();
    std::string verb = argv[1];
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not read it
        // again as a name. An option at the very end has no value and leads to usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--tour")
            o.tour = value();
        else if (a == "--out")
            o.out = value();
        else if (a == "--source")
            o.source = value();
        else if (a == "--jobs")
            o.jobs = std::atoi(value().c_str());
        else if (!a.empty() && a[0] == '-')
            usage();
        else
            o.names.push_back(a);
    }
    if (o.tour.empty() || o.out.empty()) usage();
    if (verb == "run") return run(o);
    if (verb == "html") return html(o);
    if (verb == "readme" && !o.source.empty()) return readme(o);
    // Reached by an unknown verb and by readme without --source. usage does not return, so main
    // needs no return value here.
    usage();
}
