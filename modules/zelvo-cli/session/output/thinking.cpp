/*
 * Shows a spinner with a waiting phrase on standard output when that is a terminal. The free
 * functions act on a ThinkingIndicator kept for each thread and created at its first use.
 * show_thinking looks up the setting for random phrases, thinking_message builds the text, and the
 * indicator starts a TerminalSpinner with it, which hide_thinking later takes away. Since the
 * indicator belongs to its thread, showing, changing the message and hiding must happen on the
 * same thread to reach the same spinner.
 */
#include "zelvo-cli/session/output/thinking.hpp"

#include <unistd.h>

#include <array>

#include "platform/terminal_spinner.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_cli::output {

namespace {

// Each two to four words, starting with what is being done.
constexpr std::array<std::string_view, 208> kPhrases = {
    "Pondering the question",
    "Pondering your request",
    "Pondering the details",
    "Pondering a few options",
    "Weighing the options",
    "Weighing the trade-offs",
    "Weighing each approach",
    "Weighing the evidence",
    "Sketching a plan",
    "Sketching an outline",
    "Sketching the next steps",
    "Sketching a rough draft",
    "Reading the context",
    "Reading between the lines",
    "Reading the fine print",
    "Reading the request again",
    "Gathering my thoughts",
    "Gathering the facts",
    "Gathering the pieces",
    "Gathering some context",
    "Connecting the dots",
    "Connecting the ideas",
    "Connecting the loose ends",
    "Connecting the pieces",
    "Untangling the problem",
    "Untangling the threads",
    "Untangling the logic",
    "Untangling a knotty bit",
    "Mapping the terrain",
    "Mapping the territory",
    "Mapping the dependencies",
    "Mapping out the steps",
    "Brewing some ideas",
    "Brewing a fresh answer",
    "Brewing a good reply",
    "Brewing a clever plan",
    "Polishing the answer",
    "Polishing the wording",
    "Polishing the details",
    "Polishing the final draft",
    "Checking the assumptions",
    "Checking the facts twice",
    "Checking every corner",
    "Checking the edge cases",
    "Exploring the options",
    "Exploring new angles",
    "Exploring the possibilities",
    "Exploring the problem space",
    "Assembling the answer",
    "Assembling the pieces",
    "Assembling a response",
    "Assembling the building blocks",
    "Considering the angles",
    "Considering the alternatives",
    "Considering the consequences",
    "Considering each possibility",
    "Organizing my thoughts",
    "Organizing the notes",
    "Organizing the findings",
    "Organizing the next steps",
    "Tracing the logic",
    "Tracing the call path",
    "Tracing the root cause",
    "Tracing the data flow",
    "Sorting through ideas",
    "Sorting out the details",
    "Sorting the findings",
    "Sorting the priorities",
    "Drafting a reply",
    "Drafting the answer",
    "Drafting a careful plan",
    "Drafting a first version",
    "Reviewing the context",
    "Reviewing the request",
    "Reviewing the details",
    "Reviewing what we have",
    "Shaping the response",
    "Shaping the idea",
    "Shaping the solution",
    "Shaping a clear answer",
    "Investigating the issue",
    "Investigating the cause",
    "Investigating the details",
    "Investigating the clues",
    "Examining the evidence",
    "Examining the code paths",
    "Examining the problem",
    "Examining each detail",
    "Thinking it through",
    "Thinking ahead a bit",
    "Thinking about the steps",
    "Thinking it over twice",
    "Working on it",
    "Working through the steps",
    "Working out the details",
    "Working on a solution",
    "Planning the approach",
    "Planning the next move",
    "Planning the steps ahead",
    "Planning a clean route",
    "Crafting a response",
    "Crafting the answer",
    "Crafting a neat solution",
    "Crafting the right words",
    "Piecing it together",
    "Piecing the puzzle together",
    "Piecing the parts together",
    "Piecing the story together",
    "Figuring it out",
    "Figuring out a way",
    "Figuring out the details",
    "Figuring out priorities",
    "Reasoning it through",
    "Reasoning about the options",
    "Reasoning step by step",
    "Reasoning through the logic",
    "Calculating the odds",
    "Calculating the next steps",
    "Calculating the best route",
    "Calculating the trade-offs",
    "Digging into the details",
    "Digging a little deeper",
    "Digging through the context",
    "Digging into the problem",
    "Measuring the scope",
    "Measuring the options",
    "Measuring the impact",
    "Measuring the effort needed",
    "Arranging the ideas",
    "Arranging the pieces",
    "Arranging the thoughts neatly",
    "Arranging the details",
    "Refining the idea",
    "Refining the plan",
    "Refining the wording",
    "Refining the approach",
    "Comparing the options",
    "Comparing the approaches",
    "Comparing the alternatives",
    "Comparing notes carefully",
    "Searching for answers",
    "Searching for better words",
    "Searching the context",
    "Searching for clean paths",
    "Following the thread",
    "Following the trail",
    "Following the logic",
    "Following the clues",
    "Building an answer",
    "Building a plan",
    "Building the response",
    "Building a mental model",
    "Collecting my thoughts",
    "Collecting the details",
    "Collecting the clues",
    "Collecting the facts",
    "Studying the problem",
    "Studying the request",
    "Studying the details",
    "Studying the context",
    "Testing a few ideas",
    "Testing the assumptions",
    "Testing the hypothesis",
    "Testing the approach",
    "Mulling it over",
    "Mulling over the options",
    "Mulling over the details",
    "Mulling the question over",
    "Charting a course",
    "Charting the way forward",
    "Charting the next steps",
    "Charting the path ahead",
    "Weaving the threads",
    "Weaving ideas together",
    "Weaving a coherent answer",
    "Weaving the pieces together",
    "Distilling the essentials",
    "Distilling the key points",
    "Distilling the main idea",
    "Distilling a short answer",
    "Decoding the request",
    "Decoding the puzzle",
    "Decoding the intent",
    "Decoding the details",
    "Framing the problem",
    "Framing the answer",
    "Framing the question",
    "Framing the approach",
    "Balancing the trade-offs",
    "Balancing the priorities",
    "Balancing the options",
    "Balancing speed and care",
    "Lining up the steps",
    "Lining up the ideas",
    "Lining up the pieces",
    "Lining up a response",
    "Clarifying the goal",
    "Clarifying the details",
    "Clarifying the question",
    "Clarifying the next steps",
    "Preparing a response",
    "Preparing the answer",
    "Preparing the next step",
    "Preparing a thoughtful reply",
    "Wrapping up the answer",
    "Wrapping loose ends",
    "Wrapping up the details",
    "Wrapping up the plan",
};

constexpr std::string_view kHint = "(Ctrl+C to interrupt)";

}  // namespace

// The span refers to an array that exists for the whole run, so a caller may keep it. The array's
// size is written out as 208: a longer list does not compile, while a shorter one would leave
// empty phrases at the end that could be picked.
std::span<const std::string_view> thinking_phrases() { return kPhrases; }

// Joins the phrase, three dots with two spaces, and the hint, as in "Thinking...  (Ctrl+C to
// interrupt)"; only the hint goes through the painter. The generator belongs to the caller and is
// advanced only when a phrase is picked, so one with a fixed seed makes the choice repeatable.
std::string thinking_message(std::optional<bool> random_messages, const Painter& paint, std::mt19937& random) {
  std::string message;
  // True only for a setting that is present and false. An absent setting takes the random branch
  // just as true does, which a plain test of the optional would not tell apart from false.
  if (random_messages == false) {
    message = "Thinking";
  } else {
    // Both bounds are included, so the last one is the size minus one, giving 0 to 207.
    std::uniform_int_distribution<std::size_t> pick(0, kPhrases.size() - 1);
    message = std::string(kPhrases[pick(random)]);
  }
  message += "...  ";
  message += paint(kHint, kDim);
  return message;
}

// The caller decides whether fd is a terminal; it is not checked here. Each indicator seeds its
// own generator, so indicators on different threads share no random state.
ThinkingIndicator::ThinkingIndicator(int fd, bool terminal, Painter paint)
    : fd_(fd), terminal_(terminal), paint_(paint), random_(std::random_device{}()) {}

// Defined in this file because destroying the owned spinner needs the complete TerminalSpinner
// type, which is included here.
ThinkingIndicator::~ThinkingIndicator() = default;

// Off a terminal no spinner is made, so spinner_ stays empty and hide and set_message have nothing
// to act on. Calling this again while a spinner runs starts over with a newly built message.
void ThinkingIndicator::show(std::optional<bool> random_messages) {
  if (!terminal_) return;
  // A spinner already running is replaced: dropping it ends its animation and clears its line.
  spinner_.reset();
  // The old spinner has to be gone by now, as both use the same descriptor. Assignment alone would
  // destroy it only after the new one had been constructed.
  spinner_ = std::make_unique<platform::TerminalSpinner>(fd_);
  spinner_->start(thinking_message(random_messages, paint_, random_));
}

// May be called when nothing is shown. The spinner is moved out first, so spinner_ is already
// empty while stop runs, and the object is destroyed on return.
void ThinkingIndicator::hide() {
  if (!spinner_) return;
  auto spinner = std::move(spinner_);
  spinner->stop("");
}

// Reaches a running spinner only. Without one the text is dropped, not kept, and the next show
// builds its own message.
void ThinkingIndicator::set_message(std::string text) {
  if (spinner_) spinner_->set_message(std::move(text));
}

namespace {

// Created at a thread's first call and destroyed when that thread ends. The terminal check and the
// styles are settled at creation and not looked at again for that thread.
ThinkingIndicator& this_thread_indicator() {
  thread_local ThinkingIndicator indicator(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1,
                                           Painter(styles_enabled_for(STDOUT_FILENO)));
  return indicator;
}

// Unreadable counts as absent: a random phrase.
std::optional<bool> random_messages_setting() {
  // Asked for at every show_thinking rather than stored in the indicator.
  auto value = zelvo::config::Config::global().get_param<bool>("RANDOM_THINKING_MESSAGES");
  return value ? std::optional<bool>(*value) : std::nullopt;
}

}  // namespace

// The terminal check comes first, so with redirected output this neither creates an indicator nor
// reads the configuration.
void show_thinking() {
  if (::isatty(STDOUT_FILENO) != 1) return;
  this_thread_indicator().show(random_messages_setting());
}

void hide_thinking() {
  if (::isatty(STDOUT_FILENO) != 1) return;
  this_thread_indicator().hide();
}

// Needs no terminal check of its own: off a terminal show never creates a spinner, so the text is
// simply dropped.
void set_indicator_message(std::string text) { this_thread_indicator().set_message(std::move(text)); }

// Answers for the calling thread's indicator; a spinner started by another thread is not seen.
bool thinking_indicator_running() { return this_thread_indicator().running(); }

}  // namespace zelvo_cli::output
