/*
 * Handles a message after the composer has closed. Each send, scheduled send or draft save wraps
 * its OutgoingSend in a shared SendJob and runs a detached coroutine that reports through the
 * toast callback. The Undo and Reopen actions capture the same JobPtr, so the job lives as long as
 * a coroutine or toast still needs it. Reopen opens a new composer on the stored draft through
 * ShellState, and does nothing once that state is gone.
 */
#include "app/ui/composer/composer_send.h"

#include <QDebug>
#include <memory>
#include <optional>

#include "app/mail/mail_hub.h"
#include "app/mail/scheduler.h"
#include "app/settings.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/net/run_detached.h"

namespace velun::ui {

namespace {

QString t2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }

// cancelled and delayOver are shared between runSend and the Undo action.
struct SendJob {
  OutgoingSend send;
  bool cancelled = false;
  bool delayOver = false;
};
using JobPtr = std::shared_ptr<SendJob>;

void reopen(const JobPtr &job) {
  // QPointer gives null once the ShellState is destroyed.
  ShellState *state = job->send.state.data();
  if (!state) return;
  ComposeRequest request;
  request.draft = job->send.draft;
  // Falls back to the state's dialog host when no main window is set or it has been destroyed.
  QWidget *host = job->send.host ? job->send.host.data() : state->dialogHost();
  platform::mail::runDetached(state->dialogs().composer(host, *state, std::move(request)), "rédaction");
}

void say(const JobPtr &job, const QString &text, ToastOptions options) {
  // Without a toast callback, the outcome is silent.
  if (job->send.toast) job->send.toast(text, std::move(options));
}

// The options are made outside the coroutines: g++ 12 copies a coroutine's parameters wrongly
// into lambda captures.
ToastOptions failureOptions(JobPtr job) {
  return {.icon = QStringLiteral("report"), .action = [job] { reopen(job); }, .actionLabel = t2("Rouvrir", "Reopen"),
          .seconds = 8};
}

// Undo counts only while the delay runs.
ToastOptions undoOptions(JobPtr job, int seconds) {
  return {.icon = QStringLiteral("send"),
          .action =
              [job] {
                // A click after the delay, or a second click, does nothing. Otherwise runSend sees
                // cancelled when its sleep ends and returns without sending.
                if (job->delayOver || job->cancelled) return;
                job->cancelled = true;
                reopen(job);
              },
          .seconds = seconds};
}

QCoro::Task<void> runScheduled(JobPtr job, QDateTime at) {
  std::optional<QString> failure;
  try {
    co_await Scheduler::instance().add(job->send.from, job->send.built, at);
  } catch (...) {
    // The error text is kept and reported after the try, so say runs outside the handler.
    failure = failureText(std::current_exception());
  }
  if (failure) {
    // The queue file could not be written: the message is offered back, as after a failed send.
    say(job, t2("Échec de la programmation : ", "Scheduling failed: ") + *failure, failureOptions(job));
    co_return;
  }
  say(job, t2("Envoi programmé le ", "Scheduled for ") + whenText(at), {.icon = QStringLiteral("schedule")});
}

QCoro::Task<void> runSend(JobPtr job) {
  // Read at send time; with a delay of 0 or less, or no clock, the message goes out at once with
  // no Undo toast.
  const int n = Settings::instance().undoSend();
  if (n > 0 && job->send.clock) {
    say(job, t2("Envoi…", "Sending…"), undoOptions(job, n));
    co_await job->send.clock->sleep(std::chrono::seconds(n));
    // Set before any send work, so an Undo click from here on is ignored.
    job->delayOver = true;
  }
  // The shell is gone when the program ends: a message still in its delay is not sent.
  if (job->cancelled || !job->send.state) co_return;
  std::optional<QString> failure;
  try {
    co_await MailHub::instance().send(job->send.from, job->send.built);
  } catch (...) {
    failure = humanError(std::current_exception());
  }
  if (failure) {
    say(job, t2("Échec de l'envoi : ", "Sending failed: ") + *failure, failureOptions(job));
    co_return;
  }
  // The answered message is marked only after a successful send, in a detached task that is not
  // awaited.
  if (job->send.draft.orig)
    platform::mail::runDetached(MailHub::instance().markAnswered(job->send.draft.orig), "réponse");
  say(job, t2("Message envoyé", "Message sent"), {.icon = QStringLiteral("check_circle")});
}

}  // namespace

// Day and month, then the time; no year.
QString whenText(const QDateTime &at) { return at.toString(QStringLiteral("dd/MM HH:mm")); }

void startSend(OutgoingSend send) {
  // The job is shared between the coroutine and the Undo action it creates.
  auto job = std::make_shared<SendJob>(SendJob{std::move(send)});
  platform::mail::runDetached(runSend(job), "envoi");
}

void startScheduled(OutgoingSend send, QDateTime at) {
  auto job = std::make_shared<SendJob>(SendJob{std::move(send)});
  platform::mail::runDetached(runScheduled(job, at), "programmation");
}

QCoro::Task<void> saveDraft(OutgoingSend draft) {
  auto job = std::make_shared<SendJob>(SendJob{std::move(draft)});
  // stored stays false when building or storing throws, so that case also gets the Reopen toast.
  bool stored = false;
  try {
    // built is rebuilt from the draft here, replacing whatever the caller passed in.
    job->send.built = co_await composer::buildMessage(job->send.draft);
    stored = co_await MailHub::instance().saveDraft(job->send.from, job->send.built);
  } catch (...) {
    qDebug().noquote() << QStringLiteral("VELUN MAIL brouillon : ") + failureText(std::current_exception());
  }
  // The composer has closed: a draft that was not stored is offered back, never lost in silence.
  if (!stored) {
    say(job, t2("Le brouillon n'a pas pu être enregistré.", "The draft could not be saved."), failureOptions(job));
    co_return;
  }
  say(job, t2("Brouillon enregistré", "Draft saved"), {.icon = QStringLiteral("edit_note")});
}

}  // namespace velun::ui
