#include "main/speech.hpp"

#include <algorithm>
#include <cmath>

#include "main/child_process.hpp"
#include "main/commands.hpp"
#include "main/env.hpp"

namespace vemla {

int speech_rate_percent(float rate) {
  float r = rate;
  if (!(r >= 0.1f)) r = 0.1f;  // NaN included
  if (r > 2.0f) r = 2.0f;
  double percent = std::round((static_cast<double>(r) - 1.0) * 100.0);
  return static_cast<int>(std::clamp(percent, -100.0, 100.0));
}

std::string speech_language(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

std::string_view first_scalar_values(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max && i < text.size(); ++count) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    // A truncated sequence counts as its lead byte alone; what follows is
    // counted on its own.
    i += k == len ? len : 1;
  }
  return text.substr(0, i);
}

bool is_blank_text(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string> speak_command(int rate_percent, const std::optional<std::string>& lang, std::string_view text) {
  std::vector<std::string> argv{std::string(kSpeechTool), "-r", std::to_string(rate_percent)};
  if (lang) {
    argv.emplace_back("-l");
    argv.push_back(speech_language(*lang));
  }
  argv.emplace_back("--");
  argv.emplace_back(text);
  return argv;
}

std::optional<std::string> find_speech_tool() {
  auto status = run_command_and_wait({"which", std::string(kSpeechTool)}, ChildOutput::Discard);
  if (status && *status == 0) return std::string(kSpeechTool);
  return std::nullopt;
}

namespace {

// Filled by the first tts_available and never refreshed; read and written on
// the main thread only.
bool speech_looked_up = false;
bool speech_found = false;

void stop_speaking(const std::string& tool) {
  // Its outcome is of no interest: there may be nothing to stop.
  (void)run_command_and_wait({tool, "-C"}, ChildOutput::Discard);
}

} // namespace

void tts_available(shell::Invoke& invoke) {
  if (!speech_looked_up) {
    speech_found = find_speech_tool().has_value();
    speech_looked_up = true;
  }
  shell::reply_to_invoke(invoke, nlohmann::json(speech_found));
}

void tts_stop(shell::Invoke& invoke) {
  if (auto tool = find_speech_tool()) stop_speaking(*tool);
  shell::reply_to_invoke(invoke, nullptr);
}

void tts_speak(shell::Invoke& invoke) {
  auto text = shell::invoke_arg<std::string>(invoke, "text");
  if (!text) return shell::reply_to_invoke(invoke, std::unexpected(text.error()));
  auto lang = shell::invoke_arg<std::optional<std::string>>(invoke, "lang");
  if (!lang) return shell::reply_to_invoke(invoke, std::unexpected(lang.error()));
  auto rate = shell::invoke_arg<std::optional<float>>(invoke, "rate");
  if (!rate) return shell::reply_to_invoke(invoke, std::unexpected(rate.error()));

  auto tool = find_speech_tool();
  if (!tool) return shell::reply_to_invoke(invoke, std::unexpected(std::string("no tts backend")));

  std::string_view said = first_scalar_values(*text, kSpeechMaxScalars);
  if (is_blank_text(said)) return shell::reply_to_invoke(invoke, nullptr);

  stop_speaking(*tool);
  auto argv = speak_command(speech_rate_percent(rate->value_or(1.0f)), *lang, said);
  if (auto started = start_command(argv, ChildOutput::Discard); !started) {
    return shell::reply_to_invoke(invoke, std::unexpected(started.error()));
  }
  shell::reply_to_invoke(invoke, nullptr);
}

} // namespace vemla
