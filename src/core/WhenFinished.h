// whenFinished: runs `then` on the context's thread once the future has finished, with its result
// (a future without one, cancelled or ended by an exception, runs nothing); nothing runs once the
// context is gone. Call it on the context's thread.
//
// In place of QFuture::then(context, …): Qt builds that continuation's event on the worker, inside
// QPromise::finish(), after the worker's hand-off mark (core/HandOff.h), so in the sanitizer's build
// the continuation read on the context's thread was reported as a race. Here the worker's finish
// only posts Qt's own event to a watcher, as for a co_await, and the continuation never leaves
// the context's thread.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <type_traits>
#include <utility>

namespace selvina {

template <typename T, typename F>
void whenFinished(const QFuture<T>& future, QObject* context, F then)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, then = std::move(then)]() mutable {
        watcher->deleteLater();
        if constexpr (std::is_void_v<T>) {
            if (!watcher->isCanceled())
                then();
        } else if (watcher->future().resultCount() > 0) {
            then(watcher->result());
        }
    });
    watcher->setFuture(future);
}

} // namespace selvina
