// The report in a real browser: headless chromium loads index.html from
// disk (no network), Mermaid draws every scenario's diagram as SVG with as
// many arrows as its Mermaid text has, and a screenshot lands next to the
// report (build/report-check/index.png).
#include <gtest/gtest.h>

#include <filesystem>

#include "trace/diagram.hpp"
#include "trace/tests/trace_files.hpp"

namespace {

using namespace std::chrono_literals;

const std::string chromium = "/usr/bin/chromium";
const std::string mermaid_js = CROSSTALK_MERMAID_JS;
const std::string out = tracetest::build_dir + "/report-check";

// chromium, headless and kept from the network, on the report.
std::vector<std::string> browser(const std::string& profile, const std::string& what) {
    return {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile, "--hide-scrollbars",
            "--window-size=1400,4000",
            // Time for Mermaid to draw, on the page's virtual clock.
            "--virtual-time-budget=60000", what, "file://" + out + "/index.html"};
}

// The stretch of the page that belongs to one scenario's section.
std::string section(const std::string& dom, const std::string& name) {
    size_t begin = dom.find("id=\"" + name + "\"");
    if (begin == std::string::npos) return "";
    size_t end = dom.find("</section>", begin);
    return dom.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(TraceReport, EveryDiagramDrawsInChromium) {
    ASSERT_TRUE(std::filesystem::exists(chromium))
        << chromium << " is missing: ./crosstalk test installs it (Debian package chromium)";
    ASSERT_TRUE(std::filesystem::exists(mermaid_js))
        << mermaid_js << " is missing: ./crosstalk test fetches it with npm";

    // Every scenario at once: they mostly wait (the pipes scenario alone
    // waits 11 s for its producer), so the slowest one sets the pace. A
    // scenario that fails under load still leaves a diagram to draw.
    testkit::Scene scene("trace-report");
    tracetest::trace_scenarios(scene, out, {}, 32);
    std::filesystem::copy_file(mermaid_js, out + "/mermaid.min.js");
    ASSERT_EQ(tracetest::run(scene,
                             {tracetest::build_dir + "/trace/crosstalk-trace", "html", "--tour",
                              tracetest::build_dir + "/tour/tour", "--out", out},
                             out + "/html.log", 60s),
              0)
        << testkit::read_file(out + "/html.log");

    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(out))
        if (entry.path().extension() == ".mmd") names.push_back(entry.path().stem());
    ASSERT_EQ(names.size(), 17u) << testkit::read_file(out + "/run.log");

    // The page as drawn and its screenshot, by two browsers side by side,
    // each with a profile of its own.
    std::string profile = out + "/profile", shot_profile = out + "/profile-screenshot";
    auto& shooter =
        tracetest::start(scene, browser(shot_profile, "--screenshot=" + out + "/index.png"),
                         out + "/screenshot.log");
    tracetest::run(scene, browser(profile, "--dump-dom"), out + "/dom.html", 120s);
    shooter.wait_exit(120s);
    std::filesystem::remove_all(profile);
    std::filesystem::remove_all(shot_profile);

    std::string dom = testkit::read_file(out + "/dom.html");
    ASSERT_NE(dom.find("data-rendered=\"yes\""), std::string::npos)
        << "Mermaid did not finish drawing: " << dom.substr(0, 2000);

    for (auto& name : names) {
        std::string html = section(dom, name);
        std::string text = testkit::read_file(out + "/" + name + ".mmd");
        EXPECT_EQ(count(html, "<svg"), 1) << name;
        EXPECT_EQ(count(html, "aria-roledescription=\"sequence\""), 1)
            << name << ": no sequence diagram drawn";
        int arrows = trace::arrow_count(text);
        EXPECT_GT(arrows, 0) << name;
        // Solid and dotted message lines alike.
        EXPECT_EQ(count(html, "class=\"messageLine0\"") + count(html, "class=\"messageLine1\""),
                  arrows)
            << name;
    }

    std::string png = testkit::read_file(out + "/index.png");
    ASSERT_GT(png.size(), 10000u) << testkit::read_file(out + "/screenshot.log");
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
