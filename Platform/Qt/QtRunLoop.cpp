#include "Platform/Qt/QtRunLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

namespace tervix::platform::qt {
namespace {

const QEvent::Type kTurnEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// What the loop holds of the back-end: wakes may come from any thread, also while the receiver
// is being destroyed, so they reach it only under the lock and only while it lives.
class Waker final : public RunLoop::Backend {
public:
    explicit Waker(QObject* receiver) : receiver_(receiver) {}

    void wake() override {
        // One turn event at a time: the turn runs everything that is ready by then.
        if (pending_.exchange(true)) return;
        const std::lock_guard lock(mutex_);
        if (receiver_ != nullptr) QCoreApplication::postEvent(receiver_, new QEvent(kTurnEvent));
    }
    void turnStarted() { pending_.store(false); }
    void detach() {
        const std::lock_guard lock(mutex_);
        receiver_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* receiver_;
    std::atomic<bool> pending_{false};
};

// Lives on the application's thread as a child of the application object.
class Receiver final : public QObject {
public:
    Receiver(RunLoop& loop, QObject* parent)
        : QObject(parent), runDue_(loop.dueRunner()), waker_(std::make_shared<Waker>(this)) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
        loop.setBackend(waker_);
    }
    ~Receiver() override { waker_->detach(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool event(QEvent* event) override {
        if (event->type() != kTurnEvent) return QObject::event(event);
        turn();
        return true;
    }

private:
    void turn() {
        waker_->turnStarted();
        const auto result = runDue_();
        if (result.more) waker_->wake();
        if (result.nextTimer)
            timer_.start(*result.nextTimer);
        else
            timer_.stop();
    }

    std::function<RunLoop::Turn()> runDue_;
    std::shared_ptr<Waker> waker_;
    QTimer timer_;
};

}  // namespace

bool installRunLoop(RunLoop& loop) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    new Receiver(loop, application);  // owned by the application object
    return true;
}

}  // namespace tervix::platform::qt
