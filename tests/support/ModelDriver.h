// How a model check under Relacy (tests/*_model_test.cpp) is driven, and its command line.
//
// A check keeps its model: the traits that run the library's code under Relacy, the
// scenarios (Relacy test suites) and the seeded faults. Its main() hands three tables to
// runModelCheck(), which does the rest:
//   scenarios  Scenario: a name, the suite's run function (runSuite<Suite>), one or two
//              searches, each either the context-bound scheduler with its preemptions,
//              run to the end of its search (bounded(N)), or the random scheduler with
//              its iteration count (randomly(N)), and the model states that every
//              search must reach (bits of the check's list of states, below; a search
//              may name more of its own).
//   faults     the check's own fault type, with at least these members:
//                name      what the fault changes, as the output shows it
//                catchers  the scenarios that must each catch it, up to kMaxCatchers
//                          (empty: none needs to, the note says why)
//                shows     the failures that count as caught: bits of rl::test_result_e,
//                          resultBit(rl::test_result_data_race) | ...
//                note      why it is caught, or why it need not be
//              and the rest of what the check's model reads to make the change. A fault
//              is switched on through the check's global `const Fault* gFault`, which the
//              model reads: the driver sets it for a run and clears it after, and resets
//              the check's count of the changes that the fault made (gFaultHits), so that
//              a fault that no longer changes anything (its site in the library moved)
//              shows as such and fails.
//   reached    optional: the model's counters of the states it reached in a run and
//              their names; the driver clears them before each run, prints those reached
//              and fails a search that misses one that it must reach.
//
// The modes:
//   (none)     every scenario in each of its searches, the model intact: a search passes
//              when Relacy finds no failure and it reached what it must. A failed search
//              runs again with Relacy's history printed (the runs are deterministic).
//   --faults   every fault against each of its catchers: the pair passes when each search
//              of the catcher reports a failure that the fault shows (Check::faultCaught
//              kInEverySearch), or when one of them does (kInAnySearch: the searches run
//              in their order and stop at the first that catches it).
//   --survey   every fault against every scenario and search, for the record of what
//              catches what; it always passes.
// Each Relacy run prints one line: the scenario (and the fault), the search ("bound N" or
// "random"), the verdict, the iterations run and the seconds taken. The last line is
// "N passed, M failed": the searches of an intact run, the fault-catcher pairs of
// --faults; the exit code is 0 when none failed, 1 otherwise, 2 on a bad command line.
//
// The command line: CHECK [--faults [--history] | --survey] [--scale X] [--bound N]
//                         [--only SCENARIO]
//   --history  with --faults: prints Relacy's report of each run: the failure and the
//              history of the run that shows it.
//   --scale X  multiplies the random scheduler's iteration counts (default 1).
//   --bound N  runs every context-bound search with N preemptions (N > 0).
//   --only S   runs scenario S only (an intact run, or --survey).
// A check takes the options that its Check::options name; any other, an unknown scenario
// and a missing or bad value are refused with the check's usage line.
//
// This header includes Relacy's, whose macros (new, delete, assert, memory_order_*)
// rewrite every header after it: a check includes this one after the library's headers
// and its own standard ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>

#include <relacy/relacy.hpp>

#include "ReportStream.h"

namespace zoraudio::test::model {

// The failure `result` as a bit of a fault's `shows`.
constexpr unsigned resultBit(rl::test_result_e result) {
    return 1u << static_cast<unsigned>(result);
}

// A view of a table of the check's (a C array).
template <typename T>
struct Table {
    const T* items = nullptr;
    size_t count = 0;

    constexpr Table() = default;
    template <size_t N>
    constexpr Table(const T (&array)[N]) : items(array), count(N) {}  // NOLINT: from a table
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
};

enum class SearchKind { kNone, kBound, kRandom };

struct Search {
    SearchKind kind = SearchKind::kNone;  // kNone: no search in this place
    unsigned preemptions = 0;             // kBound: tried in each run, to the end of the search
    rl::iteration_t iterations = 0;       // kRandom: runs, times --scale
    unsigned mustReach = 0;               // bits of the check's states, beside the scenario's
};

// The context-bound scheduler with `preemptions`, run to the end of its search.
constexpr Search bounded(unsigned preemptions, unsigned mustReach = 0) {
    return Search{SearchKind::kBound, preemptions, 0, mustReach};
}

// The random scheduler for `iterations` runs.
constexpr Search randomly(rl::iteration_t iterations, unsigned mustReach = 0) {
    return Search{SearchKind::kRandom, 0, iterations, mustReach};
}

constexpr int kMaxSearches = 2;

struct Scenario {
    const char* name;
    bool (*run)(rl::test_params&);  // runSuite<Suite>
    Search searches[kMaxSearches];  // in this order; a second may be left out
    unsigned mustReach = 0;         // bits of the check's states, in every search
};

template <typename Suite>
bool runSuite(rl::test_params& params) {
    return rl::simulate<Suite>(params);
}

constexpr int kMaxCatchers = 2;

// The options of the command line, as bits of Check::options.
enum Option : unsigned {
    kFaultsOption = 1u << 0,   // --faults
    kHistoryOption = 1u << 1,  // --history
    kSurveyOption = 1u << 2,   // --survey
    kScaleOption = 1u << 3,    // --scale X
    kBoundOption = 1u << 4,    // --bound N
    kOnlyOption = 1u << 5,     // --only SCENARIO
    kAllOptions = (1u << 6) - 1,
};

// When a fault counts as caught by one of its catchers.
enum class FaultCaught {
    kInEverySearch,  // each search of the scenario reports it
    kInAnySearch,    // one does; the searches after it are not run
};

// The model's counters of the states a run reached, and their names.
struct Reached {
    uint64_t* counts = nullptr;
    Table<const char*> names;
};

template <typename Fault>
struct Check {
    Table<Scenario> scenarios;
    Table<Fault> faults;
    const Fault** armedFault = nullptr;  // the check's gFault: the fault of the current run
    uint64_t* faultHits = nullptr;       // the check's count of the changes it made
    Reached reached;                     // none: the model does not count its states
    unsigned options = kAllOptions;
    FaultCaught faultCaught = FaultCaught::kInEverySearch;
    const char* faultSites = "the library";  // where the faults' sites are, for a lost one
};

namespace detail {

struct Options {
    enum class Mode { kIntact, kFaults, kSurvey } mode = Mode::kIntact;
    bool history = false;
    double scale = 1;
    unsigned bound = 0;  // 0: each search's own
    const char* only = nullptr;
};

struct Outcome {
    rl::test_result_e result = rl::test_result_success;
    rl::iteration_t iterations = 0;
    double seconds = 0;
    uint64_t faultHits = 0;
    unsigned reached = 0;  // bits of the states reached
};

inline unsigned preemptions(const Search& search, const Options& options) {
    return options.bound != 0 ? options.bound : search.preemptions;
}

// "bound N" or "random".
inline void describe(const Search& search, const Options& options, char* text, size_t size) {
    if (search.kind == SearchKind::kBound) {
        std::snprintf(text, size, "bound %u", preemptions(search, options));
    } else {
        std::snprintf(text, size, "random");
    }
}

inline const Scenario* findScenario(Table<Scenario> scenarios, const char* name) {
    for (const Scenario& scenario : scenarios) {
        if (std::strcmp(scenario.name, name) == 0) {
            return &scenario;
        }
    }
    return nullptr;
}

// The width of the longest name, for the columns of the output.
template <typename T>
int nameWidth(Table<T> table) {
    size_t width = 0;
    for (const T& item : table) {
        width = std::max(width, std::strlen(item.name));
    }
    return static_cast<int>(width);
}

// Runs `scenario` with `search` and `fault` (null: none). Relacy's report, with the
// history of a failed run, goes to `report` (null: nowhere).
template <typename Fault>
Outcome runScenario(const Check<Fault>& check, const Options& options, const Scenario& scenario,
                    const Search& search, const Fault* fault, FILE* report) {
    *check.armedFault = fault;
    *check.faultHits = 0;
    if (check.reached.counts != nullptr) {
        std::fill(check.reached.counts, check.reached.counts + check.reached.names.count, 0);
    }
    // Relacy's report goes to a stream that allocates nothing (support/ReportStream.h).
    FileStreamBuf reportBuf(report);
    std::ostream log(&reportBuf);
    FileStreamBuf noBuf(nullptr);
    std::ostream progress(&noBuf);
    rl::test_params params;
    params.search_type = search.kind == SearchKind::kBound ? rl::sched_bound : rl::sched_random;
    params.context_bound = preemptions(search, options);
    params.iteration_count = std::max<rl::iteration_t>(
        1, static_cast<rl::iteration_t>(static_cast<double>(search.iterations) * options.scale));
    params.output_stream = &log;
    params.progress_stream = &progress;
    const auto start = std::chrono::steady_clock::now();
    scenario.run(params);
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.result = params.test_result;
    outcome.iterations = params.stop_iteration;
    outcome.faultHits = *check.faultHits;
    for (size_t i = 0; check.reached.counts != nullptr && i < check.reached.names.count; ++i) {
        if (check.reached.counts[i] > 0) {
            outcome.reached |= 1u << i;
        }
    }
    *check.armedFault = nullptr;
    if (report != nullptr) {
        std::fflush(report);
    }
    return outcome;
}

// Every scenario with the model intact: each search must pass and reach what it must.
template <typename Fault>
int runIntact(const Check<Fault>& check, const Options& options) {
    const Fault* const kIntact = nullptr;
    const int width = nameWidth(check.scenarios);
    const Table<const char*>& names = check.reached.names;
    int passed = 0;
    int failed = 0;
    for (const Scenario& scenario : check.scenarios) {
        if (options.only != nullptr && std::strcmp(options.only, scenario.name) != 0) {
            continue;
        }
        for (const Search& search : scenario.searches) {
            if (search.kind == SearchKind::kNone) {
                continue;
            }
            char how[32];
            describe(search, options, how, sizeof how);
            const Outcome outcome = runScenario(check, options, scenario, search, kIntact, nullptr);
            bool ok = outcome.result == rl::test_result_success;
            std::printf("%-*s %-8s %-8s %9llu iterations %6.1f s", width, scenario.name, how,
                        ok ? "ok" : rl::test_result_str(outcome.result),
                        static_cast<unsigned long long>(outcome.iterations), outcome.seconds);
            if (names.count > 0) {
                std::printf("  reached:");
                for (size_t i = 0; i < names.count; ++i) {
                    if ((outcome.reached & (1u << i)) != 0) {
                        std::printf(" %s", names.items[i]);
                    }
                }
            }
            std::printf("\n");
            std::fflush(stdout);  // progress shows even when a later run hangs
            const unsigned mustReach = scenario.mustReach | search.mustReach;
            for (size_t i = 0; i < names.count; ++i) {
                if ((mustReach & (1u << i)) != 0 && (outcome.reached & (1u << i)) == 0) {
                    std::printf("  FAILED: never reached %s\n", names.items[i]);
                    ok = false;
                }
            }
            if (outcome.result != rl::test_result_success) {
                // Relacy's runs are deterministic: the same run again, with its history.
                std::fflush(stdout);
                runScenario(check, options, scenario, search, kIntact, stdout);
            }
            ok ? ++passed : ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

// Every fault against each scenario that must catch it.
template <typename Fault>
int runFaults(const Check<Fault>& check, const Options& options) {
    const int faultWidth = nameWidth(check.faults);
    const int scenarioWidth = nameWidth(check.scenarios);
    const bool inAny = check.faultCaught == FaultCaught::kInAnySearch;
    int passed = 0;
    int failed = 0;
    for (const Fault& fault : check.faults) {
        for (const char* catcher : fault.catchers) {
            if (catcher == nullptr) {
                continue;
            }
            const Scenario* scenario = findScenario(check.scenarios, catcher);
            if (scenario == nullptr) {
                std::printf("%-*s FAILED: no scenario %s\n", faultWidth, fault.name, catcher);
                ++failed;
                continue;
            }
            int searches = 0;
            int caughtIn = 0;
            for (const Search& search : scenario->searches) {
                if (search.kind == SearchKind::kNone) {
                    continue;
                }
                char how[32];
                describe(search, options, how, sizeof how);
                const Outcome outcome = runScenario(check, options, *scenario, search, &fault,
                                                    options.history ? stdout : nullptr);
                const bool caught =
                    (fault.shows & resultBit(outcome.result)) != 0 && outcome.faultHits > 0;
                ++searches;
                caughtIn += caught ? 1 : 0;
                std::printf("%-*s %-*s %-8s %-10s %s after %llu iterations, %.1f s: %s\n",
                            faultWidth, fault.name, scenarioWidth, scenario->name, how,
                            caught ? "caught" : (inAny ? "missed" : "NOT CAUGHT"),
                            rl::test_result_str(outcome.result),
                            static_cast<unsigned long long>(outcome.iterations), outcome.seconds,
                            fault.note);
                if (outcome.faultHits == 0) {
                    std::printf("  the fault was never injected: its site in %s has changed\n",
                                check.faultSites);
                }
                std::fflush(stdout);
                if (inAny && caught) {
                    break;
                }
            }
            const bool ok = inAny ? caughtIn > 0 : searches > 0 && caughtIn == searches;
            if (!ok && inAny) {
                std::printf("  FAILED: %s catches it in none of its searches\n", scenario->name);
            }
            ok ? ++passed : ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

// Every fault against every scenario and search, for the record.
template <typename Fault>
int runSurvey(const Check<Fault>& check, const Options& options) {
    const int width = nameWidth(check.scenarios);
    for (const Fault& fault : check.faults) {
        std::printf("%s (%s)\n", fault.name, fault.note);
        for (const Scenario& scenario : check.scenarios) {
            if (options.only != nullptr && std::strcmp(options.only, scenario.name) != 0) {
                continue;
            }
            for (const Search& search : scenario.searches) {
                if (search.kind == SearchKind::kNone) {
                    continue;
                }
                char how[32];
                describe(search, options, how, sizeof how);
                const Outcome outcome =
                    runScenario(check, options, scenario, search, &fault, nullptr);
                std::printf("  %-*s %-8s %-32s %9llu iterations %6.1f s\n", width, scenario.name,
                            how, rl::test_result_str(outcome.result),
                            static_cast<unsigned long long>(outcome.iterations), outcome.seconds);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

// The usage line of a check that takes `options`.
inline void printUsage(const char* program, unsigned options) {
    std::fprintf(stderr, "usage: %s", program);
    const bool faults = (options & kFaultsOption) != 0;
    const bool survey = (options & kSurveyOption) != 0;
    const char* history = (options & kHistoryOption) != 0 ? " [--history]" : "";
    if (faults && survey) {
        std::fprintf(stderr, " [--faults%s | --survey]", history);
    } else if (faults) {
        std::fprintf(stderr, " [--faults%s]", history);
    } else if (survey) {
        std::fprintf(stderr, " [--survey]");
    }
    if ((options & kScaleOption) != 0) {
        std::fprintf(stderr, " [--scale X]");
    }
    if ((options & kBoundOption) != 0) {
        std::fprintf(stderr, " [--bound N]");
    }
    if ((options & kOnlyOption) != 0) {
        std::fprintf(stderr, " [--only SCENARIO]");
    }
    std::fprintf(stderr, "\n");
}

// Reads the command line into `options`; false when it is not one that the check takes.
inline bool parse(int argc, char** argv, unsigned allowed, Table<Scenario> scenarios,
                  Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        auto takes = [&](Option option, const char* name) {
            return (allowed & option) != 0 && std::strcmp(arg, name) == 0;
        };
        if (takes(kFaultsOption, "--faults")) {
            options.mode = Options::Mode::kFaults;
        } else if (takes(kSurveyOption, "--survey")) {
            options.mode = Options::Mode::kSurvey;
        } else if (takes(kHistoryOption, "--history")) {
            options.history = true;
        } else if (takes(kBoundOption, "--bound") && hasValue && std::atoi(argv[i + 1]) > 0) {
            options.bound = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (takes(kOnlyOption, "--only") && hasValue &&
                   findScenario(scenarios, argv[i + 1]) != nullptr) {
            options.only = argv[++i];
        } else if (takes(kScaleOption, "--scale") && hasValue) {
            options.scale = std::atof(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// Runs the check as its command line says; returns main()'s exit code.
template <typename Fault>
int runModelCheck(const Check<Fault>& check, int argc, char** argv) {
    detail::Options options;
    if (!detail::parse(argc, argv, check.options, check.scenarios, options)) {
        detail::printUsage(argv[0], check.options);
        return 2;
    }
    switch (options.mode) {
        case detail::Options::Mode::kFaults:
            return detail::runFaults(check, options);
        case detail::Options::Mode::kSurvey:
            return detail::runSurvey(check, options);
        case detail::Options::Mode::kIntact:
            break;
    }
    return detail::runIntact(check, options);
}

}  // namespace zoraudio::test::model
