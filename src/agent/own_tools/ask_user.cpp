/*
 * Turns an ask_user call into question events and a single text for the model. The questions are
 * gathered from the arguments first; each then goes out with its own reply channel, and the
 * calling thread waits on that channel before the next one is sent. Answers are formatted once all
 * are in, so an interrupted wait yields the cancellation text alone.
 */
#include "agent/own_tools/ask_user.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/json.h"

namespace lumect::agent {

namespace {

struct CollectedAnswer {
  std::string question;
  std::string answer;
};

// Both arguments may be given: "question" comes first, then the list in its order. Empty texts and
// items that are not strings are skipped without an error, and duplicates are kept.
std::vector<std::string> QuestionsOf(const tools::Args& args) {
  std::vector<std::string> out;
  if (auto one = tools::StringArg(args, "question"); one && !one->empty()) {
    out.push_back(std::move(*one));
  }
  if (const base::Json* list = tools::ArrayArg(args, "questions")) {
    for (const auto& item : *list) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

// Dismissal is tested first, so text sent along with it is ignored. The model gets a marker
// instead of an empty answer.
std::string AnswerText(const UserQuestionResponse& response) {
  if (response.Dismissed) return "(user dismissed the question)";
  if (response.Answer.empty()) return "(no answer provided)";
  return response.Answer;
}

}  // namespace

std::optional<std::string> executeAskUserTool(const base::Context& ctx, const EventEmitter& emit,
                                              std::string_view name, const tools::Args& args) {
  if (name != "ask_user") return std::nullopt;
  std::vector<std::string> questions = QuestionsOf(args);
  if (questions.empty()) return "Error: either 'question' or 'questions' parameter is required.";

  std::vector<CollectedAnswer> answers;
  answers.reserve(questions.size());
  for (auto& question : questions) {
    // One slot: the front end's answer never blocks, also after the turn was cancelled.
    auto reply = std::make_shared<base::Channel<UserQuestionResponse>>(1);
    // The question is copied into the event because the original is moved into the answer list
    // further down.
    emit(MakeEvent(EventUserQuestion, UserQuestionRequest{.Question = question, .Respond = reply}),
         ctx);
    auto response = reply->Recv(ctx);
    // Answers already collected are discarded here.
    if (!response) return std::string(kQuestionCancelledText);
    answers.push_back({.question = std::move(question), .answer = AnswerText(*response)});
  }

  // The count of questions asked decides the form, not the argument used: a "questions" list with
  // one usable text also gets the plain sentence.
  if (answers.size() == 1) return fmt::format("User's answer: {}", answers.front().answer);
  base::Json list = base::Json::array();
  for (const auto& a : answers) {
    base::Json item = base::Json::object();
    base::Put(item, "question", a.question);
    base::Put(item, "answer", a.answer);
    list.push_back(std::move(item));
  }
  return "User's answers:\n" + base::MarshalIndent(list);
}

}  // namespace lumect::agent
