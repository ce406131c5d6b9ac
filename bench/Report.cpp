// Medians, the table and the chart script of a benchmark run.
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"

namespace zoraudio::bench {
namespace {

// One row of the table and, if charted, one panel of the chart. The rows of kFigures fill these
// fields by position, so a new field belongs at the end with a default value, or the existing rows
// would take on wrong meanings.
struct Figure {
    // Must match the metric name in the results file exactly. A metric that no row names is still
    // read into the samples, where the notes under the table can use it, but it gets no row of its
    // own.
    const char* metric;
    const char* label;
    bool higherIsBetter;
    bool charted;
    bool ranked = true;  // false: a signed figure, shown without a best peer or standing
    // Measured through the library's real-time poster: the library's cell says
    // "unavailable" when its run had none.
    bool needsPoster = false;
};

// In the order of the table and the chart.
const Figure kFigures[] = {
    {"tput1_Meps", "throughput, 1 producer (M events/s)", true, true},
    {"tput1_kept_Meps", "throughput, 1 producer, events made beforehand and kept (M events/s)",
     true, true},
    {"tput4_Meps", "throughput, 4 producers (M events/s)", true, true},
    {"tput1_cs_per_event", "throughput, 1 producer: context switches per event", false, true},
    {"sync_med_us", "sync round trip, median (us)", false, true},
    {"sync_p99_us", "sync round trip, p99 (us)", false, true},
    {"late_med_us", "delayed-event lateness, median (us)", false, true},
    {"late_p99_us", "delayed-event lateness, p99 (us)", false, true},
    {"late_max_us", "delayed-event lateness, worst (us)", false, true},
    {"mem_queue_B", "memory per pending event, queue (B)", false, true},
    {"mem_event_B", "memory per pending event, event object (B)", false, true},
    {"mem_total_B", "memory per pending event, total (B)", false, true},
    {"idle_cpu_us_per_s", "idle CPU (us per s)", false, true},
    {"idle_wakeups_per_s", "idle wake-ups of the loop thread (per s)", false, true},
    {"idle_stats_wakeups_per_s", "idle wake-ups, queue statistics (per s)", false, false},
    {"cadence_1q_cpu_us_per_event", "2 ms cadence, 1 queue: loop CPU per event (us)", false, true},
    {"cadence_32q_cpu_us_per_event", "2 ms cadence, 32 queues: loop CPU per event (us)", false,
     true},
    {"unique_deep_us_per_post", "unique post, 100,000 pending (us per post)", false, false},
    {"drift_p50_us", "paced by absolute due times, 1333 us: error, median (us)", false, false},
    {"drift_p99_us", "paced by absolute due times: error, p99 (us)", false, true},
    {"drift_max_us", "paced by absolute due times: error, worst (us)", false, false},
    {"drift_trend_us_per_kperiod", "paced: trend of the error (us per 1000 periods)", false, false,
     false},
    {"drift_first_p99_us", "paced: error p99, first tenth of the periods (us)", false, false},
    {"drift_last_p99_us", "paced: error p99, last tenth of the periods (us)", false, false},
    {"rt_post_p99_ns", "real-time post under 8 flooding threads: call, p99 (ns)", false, true, true,
     true},
    {"rt_post_p999_ns", "real-time post under 8 flooding threads: call, p99.9 (ns)", false, false,
     true, true},
    {"rt_post_max_ns", "real-time post under 8 flooding threads: call, worst (ns)", false, false,
     true, true},
    {"rt_post_futex_wake_posts", "real-time post: posts that made a futex wake", false, false, true,
     true},
    {"rt_post_refused", "real-time post: posts refused, ring full", false, false, true, true},
    {"rt_tput_Meps", "throughput, 1 producer, real-time poster reusing events (M events/s)", true,
     true, true, true},
    {"rt_sync_med_us", "sync round trip from a FIFO thread, 2 x ncpu spinning, median (us)", false,
     false},
    {"rt_sync_p99_us", "sync round trip from a FIFO thread, 2 x ncpu spinning, p99 (us)", false,
     true},
    {"uncont_post_ns", "uncontended: post, loop held (ns per post)", false, true},
    {"uncont_delivery_ns", "uncontended: delivery of queued events (ns per event)", false, true},
    {"uncont_pair_linexfer_ns", "uncontended: line transfer, the poster's and loop's pair (ns)",
     false, false, false},
    {"uncont_rt_post_ns", "uncontended: real-time post reusing events, loop held (ns per post)",
     false, false, true, true},
    {"uncont_rt_delivery_ns", "uncontended: delivery of queued real-time posts (ns per event)",
     false, false, true, true},
    {"uncont_rt_pair_linexfer_ns", "uncontended, real-time: line transfer, their pair (ns)", false,
     false, false, true},
    {"tput1_Meps_pair_linexfer_ns",
     "throughput, 1 producer: line transfer, the producer's and loop's pair (ns)", false, false,
     false},
    // The machine's figures, not the system's: measured beside each system's runs.
    {"linexfer_ns", "machine: cache-line transfer between processors, median pair (ns)", false,
     false, false},
    {"linexfer_fastest_ns", "machine: cache-line transfer, fastest pair (ns)", false, false, false},
    {"linexfer_slowest_ns", "machine: cache-line transfer, slowest pair (ns)", false, false, false},
};

// Sets the order of the peer columns and of the bars. A system in the results that is not listed
// here gets no column or bar, though the notes can still mention it.
const char* const kSystems[] = {"zoraudio", "looper", "asio", "glib", "minimal"};
// Must equal one entry of kSystems: the table prints this column first and skips the matching
// entry in its loops, and the number of separator cells counts on that.
const char* const kLibrary = "zoraudio";

using Samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

// Looks up without inserting, so asking about an absent system or metric leaves the samples
// unchanged. True also means at least one value is there, since the reader creates an entry only
// to push a value into it.
bool has(const Samples& samples, const std::string& system, const std::string& metric) {
    auto s = samples.find(system);
    return s != samples.end() && s->second.count(metric) != 0;
}

// The caller checks has() first: at() throws std::out_of_range when the system or the metric is
// absent.
double median(const Samples& samples, const std::string& system, const std::string& metric) {
    return quantile(samples.at(system).at(metric), 0.5);
}

// Chooses the decimals by magnitude, so that small figures keep their digits: 123.4 gives "123",
// 12.34 gives "12.3", 1.234 gives "1.23" and 0.00123 gives "0.0012". The sign plays no part in the
// choice, as signed figures pass through here too.
std::string format(double value) {
    char text[32];
    if (value == 0.0 || std::fabs(value) >= 100.0) {
        std::snprintf(text, sizeof(text), "%.0f", value);
    } else if (std::fabs(value) >= 10.0) {
        std::snprintf(text, sizeof(text), "%.1f", value);
    } else if (std::fabs(value) < 0.01) {
        std::snprintf(text, sizeof(text), "%.2g", value);  // context switches per event
    } else {
        std::snprintf(text, sizeof(text), "%.2f", value);
    }
    return text;
}

// "ahead 1.9x", "behind 2.3x" or "even (1.1x)" for the library against `best`.
std::string standing(double library, double best, bool higherIsBetter) {
    char text[48];
    // Taking equal values out here also covers two zeros, so the zero test further down meets at
    // most one zero.
    if (library == best) {
        return "even";
    }
    // Sorts the two values by merit rather than size, so the code below need not ask again which
    // side won: it only compares the library with the better one.
    const double better = higherIsBetter ? std::max(library, best) : std::min(library, best);
    const double worse = higherIsBetter ? std::min(library, best) : std::max(library, best);
    // No factor can be formed with a zero, so only the word is given. With lower better, a library
    // at 0 against a peer at 5 is simply "ahead".
    if (better == 0.0 || worse == 0.0) {
        std::snprintf(text, sizeof(text), "%s", library == better ? "ahead" : "behind");
        return text;
    }
    // For positive values this is at least 1 in either direction. Lower better, library 2 against
    // 3: 3 / 2 gives "ahead 1.50x". Higher better, library 4 against 5: 5 / 4 gives "behind 1.25x
    // (inconclusive)".
    const double factor = higherIsBetter ? better / worse : worse / better;
    const char* word = library == better ? "ahead" : "behind";
    // The test uses the unrounded factor, so 1.299 is printed as 1.30x and still marked
    // inconclusive.
    if (factor < 1.3) {
        std::snprintf(text, sizeof(text), "%s %.2fx (inconclusive)", word, factor);
    } else {
        std::snprintf(text, sizeof(text), "%s %.2fx", word, factor);
    }
    return text;
}

// A panel of the chart: a charted figure that some system measured (the real-time
// poster's rows have none where the library has no poster).
bool drawn(const Samples& samples, const Figure& figure) {
    if (!figure.charted) {
        return false;
    }
    // One system with a value is enough, be it the library or a peer; systems without one are left
    // out of the panel.
    for (const char* system : kSystems) {
        if (has(samples, system, figure.metric)) {
            return true;
        }
    }
    return false;
}

// Goes through the figures twice: first to write each panel's data block and count the panels,
// then to write the plot commands. The count has to be known before the layout line, which stands
// between the two passes.
void writeChart(const Samples& samples, const std::string& path) {
    std::ofstream out(path);
    out << "# Made by zoraudio_bench --report: gnuplot -e \"out='chart.png'\" " << path << "\n";
    // Sets the default only when the variable is not yet defined, so a name given with gnuplot's
    // -e option wins.
    out << "if (!exists(\"out\")) out = 'bench.png'\n";
    out << "set terminal pngcairo size 2000,1100 font 'sans,9'\nset output out\n";
    out << "set style fill solid 0.8 border -1\nset boxwidth 0.7\nset grid ytics\n";
    // Bars start at zero so that their heights compare honestly; the offset adds 15% of the
    // graph's height at the top, where the value labels stand.
    out << "set xtics rotate by -30 scale 0\nset key off\nset yrange [0:*]\nset offsets 0,0,graph "
           "0.15,0\n";
    int panels = 0;
    for (const Figure& figure : kFigures) {
        if (!drawn(samples, figure)) {
            continue;
        }
        out << "$d" << panels << " << EOD\n";
        int index = 0;
        for (const char* system : kSystems) {
            // Counted before the test, so a system keeps its number, and with it its colour, when
            // another has no value: glib is 4 whether or not asio was measured.
            ++index;
            if (has(samples, system, figure.metric)) {
                out << system << " " << median(samples, system, figure.metric) << " " << index
                    << "\n";
            }
        }
        out << "EOD\n";
        ++panels;
    }
    // Three rows, with the columns rounded up so that every panel has a cell: 7 panels give (7 +
    // 2) / 3 = 3 columns. The backslash keeps gnuplot from reading the underscore as a subscript.
    out << "set multiplot layout 3," << (panels + 2) / 3
        << " title 'libzoraudio\\_base EventQueue against its peers (medians; first bar is the "
           "library)'\n";
    int panel = 0;
    // Must visit the figures in the same order and with the same drawn() test as the first pass,
    // or a title would stand over another figure's data block.
    for (const Figure& figure : kFigures) {
        if (!drawn(samples, figure)) {
            continue;
        }
        out << "set title '" << figure.label << (figure.higherIsBetter ? ", higher" : ", lower")
            << " is better'\n";
        // Column 0 is gnuplot's row number and places the bar; column 2 is its height, column 3
        // its colour and column 1 its tick label. The second plot reads the same block again to
        // write the values above the bars.
        out << "plot $d" << panel << " using 0:2:3:xtic(1) with boxes lc variable, '' using "
            << "0:2:(sprintf($2 >= 100 ? '%.0f' : '%.3g', $2)) with labels offset 0,0.7\n";
        ++panel;
    }
    out << "unset multiplot\n";
}

}  // namespace

// Reads all results into memory, then prints the table, the notes and the line transfers to
// standard output, and last writes the chart if chartPath is not empty. Returns 1 when the results
// cannot be opened, otherwise 0.
int printReport(const std::string& resultsPath, const std::string& chartPath) {
    std::ifstream in(resultsPath);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", resultsPath.c_str());
        return 1;
    }
    Samples samples;
    std::map<std::string, std::map<std::string, double>> notes;  // non-figure lines
    // Per repetition, in the order of the runs, each run's line transfers before and
    // after its workloads: "<median> [<fastest>-<slowest>]".
    struct Run {
        std::string system;
        std::vector<std::string> transfers;
    };
    // The map prints repetitions in ascending order, while each vector keeps the runs as they
    // stand in the file.
    std::map<int, std::vector<Run>> lineTransfers;
    std::string line;
    int repetitions = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int repetition = 0;
        std::string system;
        std::string metric;
        double value = 0.0;
        // A line without all four fields in this order is skipped; anything after the value is
        // ignored.
        if (!(fields >> repetition >> system >> metric >> value)) {
            continue;
        }
        // The highest repetition number seen, not a count of distinct ones.
        repetitions = std::max(repetitions, repetition);
        samples[system][metric].push_back(value);
        // Later lines overwrite earlier ones, so this holds a metric's last value, while samples
        // keeps them all.
        notes[system][metric] = value;
        const bool transfer = metric == "linexfer_ns" || metric == "linexfer_fastest_ns" ||
                              metric == "linexfer_slowest_ns";
        if (!transfer) {
            continue;
        }
        auto& runs = lineTransfers[repetition];
        const std::string figure = value < 0.0 ? std::string("-") : format(value);
        if (metric == "linexfer_ns") {
            // A run measures before and after its workloads: the second joins the first.
            if (runs.empty() || runs.back().system != system || runs.back().transfers.size() > 1) {
                // Within one repetition, the lines zoraudio, zoraudio, looper make two runs: the
                // second joins the first, and the third starts anew because the system changed. A
                // third zoraudio line in a row would also start a new run.
                runs.push_back(Run{system, {}});
            }
            runs.back().transfers.push_back(figure);
        } else if (metric == "linexfer_fastest_ns" && !runs.empty()) {
            // Appends to the latest median, so the file must give median, fastest and slowest in
            // that order: 85, 40 and 120 become "85.0 [40.0-120]". A run is created together with
            // its first transfer, so back() has a string to extend.
            runs.back().transfers.back() += " [" + figure;
        } else if (metric == "linexfer_slowest_ns" && !runs.empty()) {
            runs.back().transfers.back() += "-" + figure + "]";
        }
    }

    std::printf("| figure | %s", kLibrary);
    for (const char* system : kSystems) {
        if (std::string(system) != kLibrary) {
            std::printf(" | %s", system);
        }
    }
    std::printf(" | best peer | library / best | standing |\n|---");
    // Together with the cell already printed this makes nine: the figure, five systems and the
    // three closing columns. A change to the header's columns has to be matched here.
    for (size_t i = 0; i < sizeof(kSystems) / sizeof(kSystems[0]) + 3; ++i) {
        std::printf("|---");
    }
    std::printf("|\n");
    const bool posterUnavailable = has(samples, kLibrary, "rt_poster_unavailable");
    for (const Figure& figure : kFigures) {
        const bool unavailable =
            figure.needsPoster && posterUnavailable && !has(samples, kLibrary, figure.metric);
        // A row hangs on the library's value: without one it is dropped even if peers were
        // measured, unless the missing poster explains the gap.
        if (!has(samples, kLibrary, figure.metric) && !unavailable) {
            continue;
        }
        // The 0.0 only fills the variable; an unavailable row prints the word instead and leaves
        // the loop before any ratio is formed.
        const double library = unavailable ? 0.0 : median(samples, kLibrary, figure.metric);
        std::printf("| %s | %s", figure.label,
                    unavailable ? "unavailable" : format(library).c_str());
        std::string bestName;
        double best = 0.0;
        for (const char* system : kSystems) {
            if (std::string(system) == kLibrary) {
                continue;
            }
            if (!has(samples, system, figure.metric)) {
                // The dash keeps the later cells under their headings.
                std::printf(" | -");
                continue;
            }
            const double value = median(samples, system, figure.metric);
            std::printf(" | %s", format(value).c_str());
            const bool better = figure.higherIsBetter ? value > best : value < best;
            // The first measured peer is taken whatever its value, since no positive figure could
            // beat the initial 0 where lower is better. On a tie the peer listed earlier stays.
            if (bestName.empty() || better) {
                bestName = system;
                best = value;
            }
        }
        if (bestName.empty() || !figure.ranked) {
            std::printf(" | - | - | - |\n");
            continue;
        }
        if (unavailable) {
            std::printf(" | %s %s | - | - |\n", bestName.c_str(), format(best).c_str());
            continue;
        }
        // Always library over peer, so above 1 is good only where higher is better; the standing
        // column carries the verdict.
        std::string ratio = best != 0.0 ? format(library / best) : std::string("-");
        std::printf(" | %s %s | %s | %s |\n", bestName.c_str(), format(best).c_str(), ratio.c_str(),
                    standing(library, best, figure.higherIsBetter).c_str());
    }
    std::printf("\nMedians of %d repetitions, the systems interleaved in every repetition.\n",
                repetitions);
    for (const auto& [system, values] : notes) {
        if (values.count("tput_window") != 0) {
            std::printf("- %s: the throughput workloads keep at most %.0f events in flight.\n",
                        system.c_str(), values.at("tput_window"));
        }
        // Mentioned only where the depth differs from the library's, since memory per event is
        // then compared across different queue lengths.
        if (values.count("mem_depth") != 0 && has(samples, kLibrary, "mem_depth") &&
            values.at("mem_depth") != median(samples, kLibrary, "mem_depth")) {
            std::printf("- %s: memory measured at %.0f pending events.\n", system.c_str(),
                        values.at("mem_depth"));
        }
        if (values.count("rt_poster_unavailable") != 0) {
            std::printf(
                "- %s: no real-time poster (makeRealtimePoster returned null): its "
                "real-time poster rows are unavailable.\n",
                system.c_str());
        }
        for (const char* fifo : {"rt_post_fifo", "rt_sync_fifo"}) {
            // Quantile 0 is the lowest value, so a single run reporting 0.0 is enough to bring up
            // the note.
            if (has(samples, system, fifo) && quantile(samples.at(system).at(fifo), 0.0) == 0.0) {
                std::printf(
                    "- %s: SCHED_FIFO was not permitted in some runs (%s): the "
                    "real-time thread ran at normal priority.\n",
                    system.c_str(), fifo);
            }
        }
        if (has(samples, system, "rt_post_contended_share")) {
            // The 8 is fixed text here and in the labels of kFigures; it has to follow the number
            // of contenders the workload is run with.
            std::printf(
                "- %s: %.0f%% of the real-time thread's posts were made while the 8 "
                "threads still posted.\n",
                system.c_str(), 100.0 * median(samples, system, "rt_post_contended_share"));
        }
        for (const char* share : {"uncont_pair_share", "uncont_rt_pair_share"}) {
            // Judged by the worst run: shares of 0.97, 0.95 and 0.85 print 85%, though their
            // median is above the limit.
            if (has(samples, system, share) && quantile(samples.at(system).at(share), 0.0) < 0.9) {
                std::printf(
                    "- %s: in some run the uncontended workload's two threads kept to one pair "
                    "of processors in only %.0f%% of its batches (%s).\n",
                    system.c_str(), 100.0 * quantile(samples.at(system).at(share), 0.0), share);
            }
        }
        // Quantile 1 is the highest value, so one run cut short triggers the note, while the calls
        // shown are the median over all runs.
        if (has(samples, system, "rt_sync_cut_short") &&
            quantile(samples.at(system).at("rt_sync_cut_short"), 1.0) != 0.0) {
            std::printf(
                "- %s: the FIFO round trips were cut short by their time bound "
                "(median %.0f calls).\n",
                system.c_str(), median(samples, system, "rt_sync_calls"));
        }
    }
    if (has(samples, kLibrary, "rt_tput_Meps")) {
        std::printf(
            "- the real-time poster throughput row: the minimal loop is measured in "
            "the library's run, beside it.\n");
    }
    if (!lineTransfers.empty()) {
        std::printf(
            "\nCache-line transfer between two pinned processors (ns, round trip / 2), the "
            "median pair [fastest-slowest]");
        if (has(samples, kLibrary, "linexfer_pairs")) {
            std::printf(" of %.0f pairs", median(samples, kLibrary, "linexfer_pairs"));
        }
        std::printf(", before / after each system's run, in the order of the runs:\n");
        for (const auto& [repetition, runs] : lineTransfers) {
            std::printf("- repetition %d:", repetition);
            for (size_t i = 0; i < runs.size(); ++i) {
                // Each run follows the last after a comma, its transfers parted by a slash, as in
                // "zoraudio 85.0 [40.0-120] / 86.0 [41.0-121], looper".
                std::printf("%s %s", i == 0 ? "" : ",", runs[i].system.c_str());
                for (size_t t = 0; t < runs[i].transfers.size(); ++t) {
                    std::printf("%s%s", t == 0 ? " " : " / ", runs[i].transfers[t].c_str());
                }
            }
            std::printf("\n");
        }
    }
    if (!chartPath.empty()) {
        writeChart(samples, chartPath);
    }
    return 0;
}

}  // namespace zoraudio::bench
