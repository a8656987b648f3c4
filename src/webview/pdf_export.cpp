/*
 * Renders an HTML string to a PDF file on the GTK main loop while the calling thread blocks for
 * the outcome. ExportPDF registers an answer slot under a fresh token, queues the work and waits;
 * startJob builds a view, and WebKit's callbacks then drive the steps: load finished, height
 * measured, page printed, file renamed. Once a job is running it ends through Job::finish, where
 * an empty message means success. The slot table is shared between threads under pendingMu, while
 * jobs and their widgets belong to the main thread.
 */
#include "webview/pdf_export.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/random.h"

namespace lumect::webview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One slot for the native side's answer, present while Export waits.
using Answer = base::Channel<std::string>;

std::mutex tokenMu;
uint64_t nextToken = 0;

std::mutex pendingMu;
std::map<uint64_t, std::shared_ptr<Answer>>& pending() {
  static auto* table = new std::map<uint64_t, std::shared_ptr<Answer>>();
  return *table;
}

// The native side's report; a report for a wait that is over is dropped.
void completed(uint64_t token, std::string message) {
  std::shared_ptr<Answer> slot;
  {
    std::lock_guard lock(pendingMu);
    auto it = pending().find(token);
    if (it == pending().end()) return;
    slot = it->second;
    pending().erase(it);
  }
  (void)slot->TrySend(std::move(message));
}

struct Job;
// Every job from its start until it finishes; main thread only.
std::set<std::shared_ptr<Job>>& running() {
  static auto* jobs = new std::set<std::shared_ptr<Job>>();
  return *jobs;
}

// The signal handlers hold a bare Job pointer, so the entry in running() is what keeps the job
// alive between callbacks; finish disconnects them before it drops that entry.
struct Job : std::enable_shared_from_this<Job> {
  std::string path;
  std::string temp;  // the printed file before it takes path's place
  uint64_t token = 0;
  double width = 0;
  bool finished = false;
  Clock::time_point deadline;
  GtkWidget* window = nullptr;  // the off-screen toplevel holding the view
  WebKitWebView* view = nullptr;
  WebKitPrintOperation* print = nullptr;
  GCancellable* cancel = g_cancellable_new();
  std::string printError;

  ~Job() { g_object_unref(cancel); }

  bool late() const { return Clock::now() >= deadline; }

  // Ends the job once; later calls return at the first test. The flag is set before the teardown,
  // so a callback that the teardown sets off sees a finished job.
  void finish(std::string message) {
    if (finished) return;
    finished = true;
    // running() may hold the last other reference, and erasing it below would otherwise destroy
    // the job inside its own method.
    auto keep = shared_from_this();
    g_cancellable_cancel(cancel);
    if (!temp.empty() && ::access(temp.c_str(), F_OK) == 0) ::unlink(temp.c_str());
    completed(token, std::move(message));
    if (print != nullptr) {
      g_signal_handlers_disconnect_by_data(print, this);
      g_object_unref(print);
      print = nullptr;
    }
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
      webkit_web_view_stop_loading(view);
      view = nullptr;
    }
    if (window != nullptr) {
      gtk_widget_destroy(window);
      window = nullptr;
    }
    running().erase(keep);
  }
};

// Only notes the error: WebKit emits "finished" after "failed", and onPrintFinished ends the job
// with this text.
void onPrintFailed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<Job*>(data)->printError = error != nullptr ? error->message : "printing failed";
}

void onPrintFinished(WebKitPrintOperation*, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->finished) return;
  if (job->late()) return job->finish("Rendering timed out");
  if (!job->printError.empty()) return job->finish(job->printError);
  struct stat st {};
  if (::stat(job->temp.c_str(), &st) != 0 || st.st_size == 0) {
    return job->finish("Could not render response");
  }
  // Both names are in one directory, so the rename replaces an existing target in one step and a
  // reader sees the old file or the whole new one.
  if (std::rename(job->temp.c_str(), job->path.c_str()) != 0) {
    return job->finish(base::Error::FromErrno(errno, "rename", job->path).Text());
  }
  job->temp.clear();
  job->finish("");
}

// Prints without a dialog to job->temp: width 400 and height 861 give a sheet of 400 by 861
// points. It returns once printing has started; onPrintFinished picks up the result.
void printPage(Job* job, double height) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(job->temp.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);

  gtk_print_settings_set_n_copies(settings, 1);
  GtkPaperSize* paper =
      gtk_paper_size_new_custom("lumect-response", "Response", job->width, height, GTK_UNIT_POINTS);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_paper_size(setup, paper);
  for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin,
                   gtk_page_setup_set_left_margin, gtk_page_setup_set_right_margin}) {
    set(setup, 0, GTK_UNIT_POINTS);
  }
  gtk_print_settings_set_paper_size(settings, paper);
  // The printing engine lays a page out 1.25 times as wide as the paper and shrinks it to fit;
  // a scale of 125 % undoes that, so one CSS pixel is one point and the page holds exactly the
  // measured content at the requested width.
  gtk_print_settings_set_scale(settings, 125.0);
  // The page is as high as the content and then some: the first page holds everything, and
  // the engine's page count at this scale would repeat it.
  GtkPageRange first{0, 0};
  gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
  gtk_print_settings_set_page_ranges(settings, &first, 1);
  job->print = webkit_print_operation_new(job->view);
  webkit_print_operation_set_print_settings(job->print, settings);
  webkit_print_operation_set_page_setup(job->print, setup);
  g_signal_connect(job->print, "failed", G_CALLBACK(onPrintFailed), job);
  g_signal_connect(job->print, "finished", G_CALLBACK(onPrintFinished), job);
  webkit_print_operation_print(job->print);
  g_object_unref(setup);
  gtk_paper_size_free(paper);
  g_object_unref(settings);
}

// Takes over the strong reference that onLoadChanged allocated, so the job is valid here even
// after finish has removed it from running(). Each early return frees the error or value it was
// given.
void onMeasured(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Job>> holder(static_cast<std::shared_ptr<Job>*>(data));
  Job* job = holder->get();
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (job->finished) {
    if (err != nullptr) g_error_free(err);
    if (value != nullptr) g_object_unref(value);
    return;
  }
  if (job->late()) {
    if (err != nullptr) g_error_free(err);
    if (value != nullptr) g_object_unref(value);
    return job->finish("Rendering timed out");
  }
  if (value == nullptr) {
    std::string message = err != nullptr ? err->message : "Could not render response";
    if (err != nullptr) g_error_free(err);
    return job->finish(message);
  }
  // A body 812.3 pixels high comes back from the script as 861, that is 812.3 + 48 rounded up.
  // Anything that is not a finite number of at least 1 becomes 1, so the paper size stays
  // positive.
  double height = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  g_object_unref(value);
  if (!std::isfinite(height) || height < 1) height = 1;
  printPage(job, height);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (event != WEBKIT_LOAD_FINISHED || job->finished) return;
  std::string body(kPDFMeasureScript);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, job->cancel,
      onMeasured, new std::shared_ptr<Job>(job->shared_from_this()));
}

// TRUE marks the failure as handled, which keeps WebKit from showing an error page of its own.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  static_cast<Job*>(data)->finish(error != nullptr ? error->message : "Could not render response");
  return TRUE;
}

// A document may not reach out: everything it shows is inline.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nav));
    const gchar* uri = webkit_uri_request_get_uri(req);
    if (uri != nullptr && std::string_view(uri) != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

struct Start {
  std::string html;
  std::string path;
  uint64_t token;
  double width;
  Clock::time_point deadline;
};

void startJob(std::unique_ptr<Start> s) {
  if (Clock::now() >= s->deadline) return completed(s->token, "Rendering timed out");
  auto job = std::make_shared<Job>();
  job->token = s->token;
  job->width = s->width;
  job->deadline = s->deadline;
  std::error_code ec;
  // g_filename_to_uri in printPage accepts absolute names only.
  fs::path target = fs::absolute(s->path, ec);
  job->path = target.string();
  // /home/u/out.pdf gives /home/u/.out.pdf.XXXX.tmp with random hex digits for XXXX, which keeps
  // two exports to one target from writing the same temporary file.
  job->temp = (target.parent_path() /
               ("." + target.filename().string() + "." + base::RandomHex(6) + ".tmp"))
                  .string();

  // A context of its own with nothing stored: no cookies, cache or storage of the window's.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  job->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(job->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  job->window = gtk_offscreen_window_new();
  // Rounded up so the view is not narrower than the paper: a width of 400.5 gives a 401-pixel
  // view, while the sheet stays 400.5 points wide.
  const int w = static_cast<int>(std::ceil(s->width));
  gtk_window_set_default_size(GTK_WINDOW(job->window), w, 600);
  gtk_widget_set_size_request(GTK_WIDGET(job->view), w, 600);
  gtk_container_add(GTK_CONTAINER(job->window), GTK_WIDGET(job->view));
  gtk_widget_show_all(job->window);
  g_signal_connect(job->view, "load-changed", G_CALLBACK(onLoadChanged), job.get());
  g_signal_connect(job->view, "load-failed", G_CALLBACK(onLoadFailed), job.get());
  g_signal_connect(job->view, "decide-policy", G_CALLBACK(onDecidePolicy), job.get());
  // Registered before the load starts, because the local pointer goes away with this function
  // while the handlers keep only job.get().
  running().insert(job);
  webkit_web_view_load_html(job->view, s->html.c_str(), nullptr);

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job->deadline - Clock::now());
  // After 5 seconds in the queue the timer gets about 55000 ms; a negative rest becomes 0. Its
  // weak pointer does not keep a finished job alive, and firing after the end does nothing.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, left.count())),
      [](gpointer data) -> gboolean {
        auto weak = static_cast<std::weak_ptr<Job>*>(data);
        if (auto j = weak->lock(); j && !j->finished) j->finish("Rendering timed out");
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Job>(job),
      [](gpointer data) { delete static_cast<std::weak_ptr<Job>*>(data); });
}

}  // namespace

// The message that comes back decides the result: empty is success, other text becomes the error.
// Calling this on the main thread would stall the loop that has to run startJob.
base::Status ExportPDF(const std::string& html, const std::string& path, double width) {
  uint64_t token = 0;
  {
    std::lock_guard lock(tokenMu);
    token = ++nextToken;
  }
  auto slot = std::make_shared<Answer>(1);
  {
    std::lock_guard lock(pendingMu);
    // In place before the work is queued, so even an immediate answer finds its slot; the capacity
    // of one lets it be stored before Recv begins.
    pending()[token] = slot;
  }
  auto start =
      std::make_unique<Start>(Start{html, path, token, width, Clock::now() + kPDFDeadline});
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        startJob(std::unique_ptr<Start>(static_cast<Start*>(data)));
        return G_SOURCE_REMOVE;
      },
      start.release(), nullptr);

  // kPDFWait is 5 seconds longer than the job's own deadline, so a slow render can report its own
  // timeout first; this limit covers a main loop that does not respond.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPDFWait);
  auto answer = slot->Recv(ctx);
  cancel();
  {
    // Needed after a timeout, when completed has not removed the entry; a late report then finds
    // none. After an answer this erases nothing.
    std::lock_guard lock(pendingMu);
    pending().erase(token);
  }
  if (!answer) return base::Failf("PDF export timed out");
  if (!answer->empty()) return base::Failf("PDF export: {}", *answer);
  return base::Ok();
}

}  // namespace lumect::webview
