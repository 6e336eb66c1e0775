// Native speech through speech-dispatcher's spd-say: the rules that turn a
// speak request into the tool's argument vector.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemla {

inline constexpr std::string_view kSpeechTool = "spd-say";
inline constexpr std::size_t kSpeechMaxScalars = 400;

// spd-say's rate in percent: rate kept within 0.1..2.0, then (rate - 1) * 100
// rounded to the nearest integer, halves away from zero, within -100..100.
int speech_rate_percent(float rate);

// The language as spd-say takes it: the part before the first "-" or "_".
std::string speech_language(std::string_view lang);

// The first max Unicode scalar values of a UTF-8 text; a sequence is never
// split (a byte that is not part of one counts as one value).
std::string_view first_scalar_values(std::string_view text, std::size_t max);

// Empty, or white space only.
bool is_blank_text(std::string_view text);

// The command line of one utterance. The text comes after "--", so a text that
// begins with "-" is spoken and never taken for an option.
std::vector<std::string> speak_command(int rate_percent, const std::optional<std::string>& lang, std::string_view text);

// How long the lookup and the stop call are waited for. "which" answers in a
// few milliseconds and "spd-say -C" in a few tens (more when it first starts
// speech-dispatcher); one that has not ended by then is stuck (a speech
// dispatcher whose socket no longer answers does this), is killed, and the
// speech commands carry on as if it had ended. No wait holds the main loop,
// so the bounds only delay the speech queue.
inline constexpr std::chrono::milliseconds kSpeechLookupBound{500};
inline constexpr std::chrono::milliseconds kSpeechStopBound{1000};

// Runs "which spd-say" for at most kSpeechLookupBound; `done` gets the tool
// name when it exits with status 0, and none when it exits otherwise, cannot
// be started or overstays its bound. `done` runs on the main thread, later,
// or at once when "which" cannot be started.
void find_speech_tool(std::function<void(std::optional<std::string>)> done);

} // namespace vemla
