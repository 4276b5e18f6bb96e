/*
 * Collects scenarios as static objects register them before main, hands them out as a sorted list,
 * and keeps the score while one is played. The expect calls go through check, which counts
 * failures instead of throwing, so a scenario runs on after a failed check unless it looks at the
 * result.
 */
#include "tour/tour.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace tour {

namespace {

// Built on first use, so registration works in whatever order the source files' statics are
// initialised. The unique_ptr keeps a Scenario at its address while the vector grows.
std::vector<std::unique_ptr<Scenario>>& registry() {
    static std::vector<std::unique_ptr<Scenario>> all;
    return all;
}

}  // namespace

Register::Register(Scenario scenario, std::source_location where) {
    // ".../services/calculator_scenarios.cpp" -> "services"
    scenario.folder = std::filesystem::path(where.file_name()).parent_path().filename().string();
    registry().push_back(std::make_unique<Scenario>(std::move(scenario)));
}

std::vector<const Scenario*> scenarios() {
    std::vector<const Scenario*> list;
    for (auto& s : registry()) list.push_back(s.get());
    // Scenarios of equal order go by name, so the result does not depend on registration order.
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) {
        return a->order != b->order ? a->order < b->order : a->name < b->name;
    });
    return list;
}

void Tour::say(std::string_view text) {
    std::printf("\n-- %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

bool Tour::check(bool ok, std::string_view what) {
    if (!ok) {
        ++failures_;
        std::printf("!! FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
        std::fflush(stdout);
    }
    return ok;
}

bool Tour::expect(stage::Process& p, std::string_view text, Duration timeout) {
    return check(p.expect(text, timeout),
                 p.name() + " did not print \"" + std::string(text) + "\"");
}

bool Tour::expect_err(stage::Process& p, std::string_view text, Duration timeout) {
    return check(p.expect_err(text, timeout),
                 p.name() + " did not report \"" + std::string(text) + "\"");
}

}  // namespace tour
