#pragma once

#include <QString>

namespace wispen::test {

// Stores the welcome flow as done in `configDir` (the wispen folder of a scratch home): the
// instance a test starts behaves as for a user who went through it once (no welcome window,
// push-to-talk at once).
void writeFinishedWelcome(const QString& configDir);

} // namespace wispen::test
