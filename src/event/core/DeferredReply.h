// A synchronous post answered after onEvent returns (EventHandler::deferReply,
// SyncReply): the record that the reply and the poster's waiter share, and the book of
// one queue's outstanding records, whose one lock arbitrates every step of them.
//
// Why a record: a reply may be answered from any thread, also after a timed poster has
// given up and returned, so it cannot point at the poster's waiter (on the poster's
// stack) alone. The record points at the waiter while the poster waits for its answer,
// and every step that reads or clears that pointer runs under the book's lock:
//   - answer (the reply's owner, any thread): takes the waiter out and settles it with
//     the answer. Once settled the waiter may be gone; nothing touches it afterwards.
//   - give-up (a timed poster whose time ran out after onEvent returned): takes the
//     waiter out and returns ZOR_IN_PROGRESS; a later answer finds none (95).
//   - onEvent returned (the loop): marks the waiter deferred, so that a timed poster may
//     give up from then on, but only while the record still holds it. Once a delivery
//     is deferred the loop touches its waiter through nothing else: answered or dropped
//     inside onEvent, the poster has returned and its stack slot is another call's.
//   - close (the queue's destruction): settles the waiter of every outstanding record
//     with ZOR_CANCELED.
// Exactly one of answer, give-up and close takes the waiter out; whoever does is the one
// that the poster hears. Lock order: the book's lock, then the waiter's; the waiter's is
// never held while the book's is taken.
//
// Lifetime: a record is counted by the reply, by the loop until the delivery has ended,
// and by the waiter until its poster returns; the book by the queue's core and by each
// record. The counts are the book's lock's, and whoever drops the last one frees after
// the unlock. So a record that outlives its queue and handler still finds its book
// (closed, and touching nothing of the queue), and answering it is safe (95).
//
// Traits, as for the core (event/core/QueueCore.h): Mutex, Lock, Waiter, EventRef (a
// reference that keeps the event, for its done flag; get()), and create<T>(arguments)
// and destroy(T*), which allocate without throwing (null when memory is short).
#pragma once

#include <cstdint>
#include <utility>

#include "event/core/SyncWaiter.h"
#include "platform/ThreadAnnotations.h"
#include "zoraudio/ZORTypes.h"

namespace zoraudio::event {

template <typename Traits>
class BasicReplyRecord;

// The outstanding records of one queue and the lock of every record's steps.
template <typename Traits>
class BasicReplyBook {
  public:
    using Record = BasicReplyRecord<Traits>;

    // Counted once for the queue's core that makes it.
    BasicReplyBook() = default;
    BasicReplyBook(const BasicReplyBook&) = delete;
    BasicReplyBook& operator=(const BasicReplyBook&) = delete;

    // The queue's destruction, once: settles the waiter of every outstanding record with
    // ZOR_CANCELED (`done` untouched), then drops the core's count. Any thread; never
    // blocks beyond the book's lock and the waiters'.
    static void close(BasicReplyBook* book) {
        bool last = false;
        {
            typename Traits::Lock lock(book->mMutex);
            while (Record* const record = book->mFirst) {
                book->settleLocked(record, ZOR_CANCELED, false);
            }
            last = --book->mRefs == 0;
        }
        if (last) {
            Traits::destroy(book);
        }
    }

  private:
    friend class BasicReplyRecord<Traits>;

    // Settles the waiter of `record` (which is then gone) and takes it out of the book.
    void settleLocked(Record* record, ZORStatus status, bool setsDone) REQUIRES(mMutex) {
        typename Traits::Waiter* const waiter = record->mWaiter;
        unlinkLocked(record);
        waiter->settle(status, setsDone ? record->mEvent.get() : nullptr);
    }

    void linkLocked(Record* record) REQUIRES(mMutex) {
        record->mNext = mFirst;
        if (mFirst != nullptr) {
            mFirst->mPrevious = record;
        }
        mFirst = record;
    }
    // Takes `record` out of the book, and its waiter out of the record.
    void unlinkLocked(Record* record) REQUIRES(mMutex) {
        if (record->mPrevious != nullptr) {
            record->mPrevious->mNext = record->mNext;
        } else {
            mFirst = record->mNext;
        }
        if (record->mNext != nullptr) {
            record->mNext->mPrevious = record->mPrevious;
        }
        record->mPrevious = nullptr;
        record->mNext = nullptr;
        record->mWaiter = nullptr;
    }

    typename Traits::Mutex mMutex;
    Record* mFirst GUARDED_BY(mMutex) = nullptr;  // the records whose poster waits
    uint32_t mRefs GUARDED_BY(mMutex) = 1;
};

template <typename Traits>
class BasicReplyRecord {
  public:
    using Book = BasicReplyBook<Traits>;
    using Waiter = typename Traits::Waiter;
    using EventRef = typename Traits::EventRef;

    // Made by the loop inside onEvent, for the waiter of the delivery in progress, and
    // counted three times: for the reply, the loop and the waiter (linked here).
    static BasicReplyRecord* make(Book* book, Waiter* waiter, EventRef event) {
        BasicReplyRecord* const record =
            Traits::template create<BasicReplyRecord>(book, waiter, std::move(event));
        if (record == nullptr) {
            return nullptr;
        }
        {
            typename Traits::Lock lock(book->mMutex);
            ++book->mRefs;
            book->linkLocked(record);
        }
        waiter->linkReply(record);
        return record;
    }

    // Answers the poster with `status` (`done` set first when `setsDone`) if it still
    // waits: ZOR_OK; else ZOR_CANNOT_DO. Any thread; blocks only on the book's lock.
    ZORStatus answer(ZORStatus status, bool setsDone) {
        typename Traits::Lock lock(mBook->mMutex);
        if (mWaiter == nullptr) {
            return ZOR_CANNOT_DO;
        }
        mBook->settleLocked(this, status, setsDone);
        return ZOR_OK;
    }

    // Whether the poster still waits. Any thread; blocks only on the book's lock.
    bool waiting() const {
        typename Traits::Lock lock(mBook->mMutex);
        return mWaiter != nullptr;
    }

    // The loop, once onEvent of the deferred delivery has returned: a timed poster may
    // give up from now on. Touches the waiter only while this record holds it, which the
    // poster cannot leave without this lock.
    void onEventReturned() {
        typename Traits::Lock lock(mBook->mMutex);
        if (mWaiter != nullptr) {
            mWaiter->markDeferred();
        }
    }

    // The poster, its time run out after onEvent returned: true when it took its waiter
    // out (nobody answers it now); false when it was answered first (its waiter holds the
    // answer). Never blocks beyond the book's lock.
    bool giveUp(const Waiter& waiter) {
        typename Traits::Lock lock(mBook->mMutex);
        if (mWaiter != &waiter) {
            return false;
        }
        mBook->unlinkLocked(this);
        return true;
    }

    // Drops one count; the last frees the record (and its event reference) and, when it
    // was the book's last, the book, after the unlock.
    static void release(BasicReplyRecord* record) {
        Book* const book = record->mBook;
        bool lastRecord = false;
        bool lastBook = false;
        {
            typename Traits::Lock lock(book->mMutex);
            lastRecord = --record->mRefs == 0;
            lastBook = lastRecord && --book->mRefs == 0;
        }
        if (lastRecord) {
            Traits::destroy(record);
        }
        if (lastBook) {
            Traits::destroy(book);
        }
    }

    BasicReplyRecord(Book* book, Waiter* waiter, EventRef event)
        : mBook(book), mEvent(std::move(event)), mWaiter(waiter) {}
    BasicReplyRecord(const BasicReplyRecord&) = delete;
    BasicReplyRecord& operator=(const BasicReplyRecord&) = delete;

  private:
    friend class BasicReplyBook<Traits>;

    Book* const mBook;
    const EventRef mEvent;  // kept for its done flag; let go with the record
    // The book's lock's (mBook->mMutex), as the book's own fields are: said here, since
    // the analysis cannot tell that the lock a caller holds is this record's book's.
    Waiter* mWaiter;  // while the poster waits for this answer
    BasicReplyRecord* mPrevious = nullptr;
    BasicReplyRecord* mNext = nullptr;
    uint32_t mRefs = 3;  // the reply's, the loop's and the waiter's
};

}  // namespace zoraudio::event
