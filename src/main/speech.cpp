#include "main/speech.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include <glib-object.h>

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

namespace {

const std::vector<std::string> kLookupCommand{"which", std::string(kSpeechTool)};

bool lookup_found(ProgramEnd end) { return end && *end == 0; }

// The speech commands' work, one call after another in the order the calls
// came, on the main thread. Each step that waits for a program (the lookup,
// the stop) hands the main loop back while it runs, so a stuck speech tool
// slows speech down and holds nothing else: not other commands, not windows,
// not the end of the application.
//
// A window that closes takes its calls that have not started with it: there
// is nobody left to answer, and a page that queued many of them would
// otherwise keep every other window's speech waiting. Its call under way
// finishes as it would.
class SpeechQueue {
public:
  enum class Kind { Available, Stop, Speak };

  void push(Kind kind, shell::Invoke invoke, std::vector<std::string> utterance = {}) {
    if (waiting_) watch_window(invoke.window);
    jobs_.push_back(Job{kind, std::move(invoke), std::move(utterance)});
    advance();
  }

  // Filled by the first lookup of tts_available and never refreshed.
  std::optional<bool> available;

private:
  enum class Phase { Start, LookingUp, Stopping };
  struct Job {
    Kind kind;
    shell::Invoke invoke;
    std::vector<std::string> utterance;  // Speak: its command line; empty for a blank text
    Phase phase = Phase::Start;
    ProgramEnd last;  // how the program of the step just ended went
  };

  static bool window_gone(const Job& job) { return job.invoke.window.state() && !job.invoke.window.alive(); }

  // Runs the front jobs until one waits for a program or none is left.
  void advance() {
    while (!waiting_ && !jobs_.empty()) {
      Job& job = jobs_.front();
      // Closed before the sweep of its window's jobs has come round.
      if (job.phase == Phase::Start && window_gone(job)) {
        jobs_.pop_front();
        continue;
      }
      auto wait = next_step(job);
      if (!wait) {
        jobs_.pop_front();
        continue;
      }
      auto bound = job.phase == Phase::LookingUp ? kSpeechLookupBound : kSpeechStopBound;
      auto started = run_program(*wait, ChildOutput::Discard, bound, [this](ProgramEnd end) {
        waiting_ = false;
        jobs_.front().last = end;
        advance();
      });
      if (started) {
        waiting_ = true;
      } else {
        // Not started: the lookup found nothing, and a stop that cannot run
        // has nothing to stop.
        job.last = std::nullopt;
      }
    }
  }

  // Moves the job on by what its last step gave: the program to wait for
  // next, or none once the job has answered.
  std::optional<std::vector<std::string>> next_step(Job& job) {
    switch (job.phase) {
      case Phase::Start:
        if (job.kind == Kind::Available && available) return finish(job, nlohmann::json(*available));
        job.phase = Phase::LookingUp;
        return kLookupCommand;
      case Phase::LookingUp: {
        bool found = lookup_found(job.last);
        if (job.kind == Kind::Available) {
          if (!available) available = found;
          return finish(job, nlohmann::json(*available));
        }
        if (!found) return job.kind == Kind::Speak ? finish(job, std::unexpected(std::string("no tts backend")))
                                                   : finish(job, nullptr);
        if (job.kind == Kind::Speak && job.utterance.empty()) return finish(job, nullptr);
        job.phase = Phase::Stopping;
        // Its outcome is of no interest: there may be nothing to stop.
        return std::vector<std::string>{std::string(kSpeechTool), "-C"};
      }
      case Phase::Stopping:
        if (job.kind == Kind::Speak) {
          if (auto started = start_program(job.utterance, ChildOutput::Discard); !started)
            return finish(job, std::unexpected(started.error()));
        }
        return finish(job, nullptr);
    }
    return finish(job, nullptr);
  }

  std::nullopt_t finish(Job& job, shell::InvokeResult answer) {
    shell::reply_to_invoke(job.invoke, std::move(answer));
    return std::nullopt;
  }

  // A job only waits in the queue behind one that waits for a program, so only
  // then is its window watched, once per web view.
  void watch_window(const shell::WindowHandle& window) {
    if (!window.state()) return;
    (void)shell::run_on_native_webview(window, [this](WebKitWebView* view) {
      static const char kWatched[] = "vemla-speech-watched";
      if (g_object_get_data(G_OBJECT(view), kWatched)) return;
      g_object_set_data(G_OBJECT(view), kWatched, GINT_TO_POINTER(1));
      // The view goes with its window, which is marked gone by the time the
      // sweep runs.
      g_signal_connect(view, "destroy", G_CALLBACK(+[](GObject*, gpointer queue) {
                         static_cast<SpeechQueue*>(queue)->sweep_soon();
                       }),
                       this);
    });
  }

  // Not inside the widget's destruction: dropping a call releases what the
  // web view's transport holds for it.
  void sweep_soon() {
    if (sweep_source_) return;
    sweep_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* queue = static_cast<SpeechQueue*>(data);
          queue->sweep_source_ = 0;
          queue->drop_closed_windows_jobs();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The other windows' jobs keep their order; the one under way is left to finish.
  void drop_closed_windows_jobs() {
    auto from = jobs_.begin() + (waiting_ && !jobs_.empty() ? 1 : 0);
    jobs_.erase(std::remove_if(from, jobs_.end(), window_gone), jobs_.end());
  }

  std::deque<Job> jobs_;
  bool waiting_ = false;
  guint sweep_source_ = 0;
};

// Never destroyed: the call under way when the application ends (its program
// killed with the application) stays unanswered, never answered into a
// torn-down shell.
SpeechQueue& speech_queue() {
  static SpeechQueue* queue = new SpeechQueue;
  return *queue;
}

} // namespace

void find_speech_tool(std::function<void(std::optional<std::string>)> done) {
  auto answer = [done](ProgramEnd end) {
    done(lookup_found(end) ? std::optional<std::string>(std::string(kSpeechTool)) : std::nullopt);
  };
  if (!run_program(kLookupCommand, ChildOutput::Discard, kSpeechLookupBound, answer)) answer(std::nullopt);
}

void tts_available(shell::Invoke& invoke) {
  auto& queue = speech_queue();
  if (queue.available) return shell::reply_to_invoke(invoke, nlohmann::json(*queue.available));
  queue.push(SpeechQueue::Kind::Available, invoke);
}

void tts_stop(shell::Invoke& invoke) { speech_queue().push(SpeechQueue::Kind::Stop, invoke); }

void tts_speak(shell::Invoke& invoke) {
  auto text = shell::invoke_arg<std::string>(invoke, "text");
  if (!text) return shell::reply_to_invoke(invoke, std::unexpected(text.error()));
  auto lang = shell::invoke_arg<std::optional<std::string>>(invoke, "lang");
  if (!lang) return shell::reply_to_invoke(invoke, std::unexpected(lang.error()));
  auto rate = shell::invoke_arg<std::optional<float>>(invoke, "rate");
  if (!rate) return shell::reply_to_invoke(invoke, std::unexpected(rate.error()));

  // The tool is looked up before the text is looked at: without it even a
  // blank text answers "no tts backend".
  std::string_view said = first_scalar_values(*text, kSpeechMaxScalars);
  std::vector<std::string> utterance;
  if (!is_blank_text(said)) utterance = speak_command(speech_rate_percent(rate->value_or(1.0f)), *lang, said);
  speech_queue().push(SpeechQueue::Kind::Speak, invoke, std::move(utterance));
}

} // namespace vemla
