/*
 * Lists each fuzz target under the name that picks its seed and regression directories; the count
 * follows from the array itself.
 */
#include "fuzz/fuzztargets.h"

const FuzzTarget kFuzzTargets[] = {
    {"message", FuzzMessage},
    {"framer", FuzzFramer},
    {"escape", FuzzEscape},
    {"ini", FuzzIni},
    {"order", FuzzOrder},
    {"apprequest", FuzzAppRequest},
    {"outbound", FuzzOutbound},
};
const std::size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];
