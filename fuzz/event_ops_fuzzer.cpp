// The event queue's operations chosen by the input: one worker thread runs the random
// operations of tests/support/RandomOps.h on two or three queues (their onEvent actions
// run on the queues' threads), each choice one byte of the input, checked against the
// same model as tests/event_random_ops_test.cpp. The first broken contract aborts; a call
// that hangs aborts through the round's watchdog. ZORAUDIO_RANDOM_KNOWN is honoured as
// there.
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzUtil.h"
#include "support/RandomOps.h"

using namespace zoraudio::test::random_ops;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Known known = Known::parse(getenv("ZORAUDIO_RANDOM_KNOWN"));
    if (size == 0) {
        return 0;
    }
    Options options;
    options.seed = 0;  // the input is the replay
    options.queues = 2 + data[0] % 2;
    options.workers = 1;
    options.stepsPerWorker = 64;
    options.known = known;
    options.abortOnFailure = true;
    std::vector<std::unique_ptr<Chooser>> choosers;
    choosers.push_back(std::make_unique<ByteChooser>(data + 1, size - 1));
    Counts counts;
    const std::vector<std::string> failures = runRound(options, choosers, counts);
    FUZZ_CHECK(failures.empty());
    return 0;
}
