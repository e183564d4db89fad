// SPDX-License-Identifier: MIT
#include "sftp/pipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sftp/protocol.h"

namespace sftp {

// --- ReadPipeline -----------------------------------------------------------

ReadPipeline::ReadPipeline(Client& client, FileRef file, std::size_t bytesInFlight)
    : client_(client), file_(std::move(file)), limit_(std::max<std::size_t>(bytesInFlight, 1)) {}

void ReadPipeline::setKnownSize(std::uint64_t size) {
  sizeKnown_ = true;
  knownSize_ = size;
}

void ReadPipeline::setStripes(std::uint64_t first, std::uint64_t length, std::uint64_t stride) {
  // Zero-length or overlapping stripes turn striping off, and the file is read straight through.
  // What passes has a stride above 0, so the loop in topUp() always advances.
  striped_ = length > 0 && stride >= length;
  if (!striped_) return;
  stripeLength_ = length;
  stride_ = stride;
  stripeEnd_ = first + length;
  if (nextOffset_ < first) nextOffset_ = first;
}

void ReadPipeline::askFirst(std::uint64_t sizeHint) {
  // The code below assumes offset 0 and an empty queue, and sets the counters instead of adding to
  // them.
  if (nextOffset_ != 0 || !queue_.empty()) return;
  const auto n = static_cast<std::uint32_t>(client_.readLength());
  // With a hint of 1000 and a read length of 32768 this asks for [0, 1000) and [1000, 33768).
  if (sizeHint > 0 && sizeHint < n) {
    const auto first = static_cast<std::uint32_t>(sizeHint);
    queue_.push_back({client_.postRead(file_, 0, first), 0, first});
    queue_.push_back({client_.postRead(file_, first, n), first, n});
    nextOffset_ = std::uint64_t{first} + n;
    queuedBytes_ = std::size_t{first} + n;
    return;
  }
  queue_.push_back({client_.postRead(file_, 0, n), 0, n});
  nextOffset_ = n;
  queuedBytes_ = n;
}

void ReadPipeline::topUp() {
  // Invariant: queue_ holds requests for [offset of front, nextOffset_)
  // without gaps, so the front is always the next byte to hand out.
  while (queuedBytes_ < limit_) {
    // The bound is tested before the request is added, so even a bound of 1 lets one full request
    // out.
    std::uint64_t len = client_.readLength();
    if (striped_) {
      // With first 0, length 100 and stride 300, reaching offset 100 moves stripeEnd_ to 400 and
      // nextOffset_ to 300.
      while (nextOffset_ >= stripeEnd_) {
        stripeEnd_ += stride_;
        nextOffset_ = std::max(nextOffset_, stripeEnd_ - stripeLength_);
      }
      // The size was known when the stripes were set: what lies past it is
      // for the caller's end-of-file check, not for these reads.
      if (nextOffset_ >= knownSize_) break;
      len = std::min<std::uint64_t>({len, stripeEnd_ - nextOffset_, knownSize_ - nextOffset_});
    } else if (sizeKnown_) {
      // For size 100000 and read length 32768, a wide enough bound gives three full requests, one
      // of 1696, then a full one at 100000. The next has to wait until the queue is empty.
      if (nextOffset_ >= knownSize_) {
        // One request reaching past the size at a time.
        if (nextOffset_ > knownSize_ && !queue_.empty()) break;
      } else {
        len = std::min<std::uint64_t>(len, knownSize_ - nextOffset_);
      }
    }
    const auto n = static_cast<std::uint32_t>(len);
    queue_.push_back({client_.postRead(file_, nextOffset_, n), nextOffset_, n});
    nextOffset_ += n;
    queuedBytes_ += n;
  }
  client_.poll();
}

Status ReadPipeline::read(char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  if (!failed_.isOk()) return failed_;
  if (size == 0) return Status::ok();
  for (;;) {
    if (readyPos_ < ready_.size()) {
      got = std::min(size, ready_.size() - readyPos_);
      std::memcpy(buf, ready_.data() + readyPos_, got);
      readyPos_ += got;
      return Status::ok();
    }
    if (eof_) return Status::ok();
    topUp();
    if (queue_.empty()) {
      eof_ = true;  // every stripe asked for and handed out
      continue;
    }
    const Chunk c = queue_.front();
    // Off the queue before the wait, so that cancel() does not forget an id whose reply was
    // already taken.
    queue_.pop_front();
    queuedBytes_ -= c.length;
    Reply r = client_.await(c.id);
    if (r.type == SSH_FXP_DATA) {
      const std::size_t n = r.data.size();
      // An empty reply would have the same bytes asked for again without end; a longer one would
      // overlap the next chunk and wrap the subtraction below.
      if (n == 0 || n > c.length) {
        failed_ = Status::error(SSH_FX_BAD_MESSAGE, "the server answered a read of " +
                                                        std::to_string(c.length) + " bytes with " +
                                                        std::to_string(n));
        cancel();
        return failed_;
      }
      // If 32768 bytes asked for at 0 bring 20000, the other 12768 are asked for at 20000. At the
      // front of the queue they keep it free of gaps.
      if (n < c.length) {
        const std::uint64_t off = c.offset + n;
        const auto len = static_cast<std::uint32_t>(c.length - n);
        queue_.push_front({client_.postRead(file_, off, len), off, len});
        queuedBytes_ += len;
      }
      ready_ = std::move(r.data);
      readyPos_ = 0;
      continue;
    }
    Status st = Client::statusOf(r);
    // The front chunk is the earliest one out, so the requests behind it lie past the end too.
    if (st.sftpCode() == SSH_FX_EOF) {
      eof_ = true;
      cancel();
      continue;
    }
    failed_ = std::move(st);
    cancel();
    return failed_;
  }
}

void ReadPipeline::cancel() {
  for (const Chunk& c : queue_) client_.forget(c.id);
  queue_.clear();
  queuedBytes_ = 0;
}

// --- WritePipeline ----------------------------------------------------------

WritePipeline::WritePipeline(Client& client, FileRef file, std::size_t bytesInFlight)
    : client_(client), file_(std::move(file)), limit_(std::max<std::size_t>(bytesInFlight, 1)) {}

// The chunk must be off queue_ already. Gives the first failure of the pipeline, not this answer's
// own status.
Status WritePipeline::take(std::uint32_t id) {
  Status st = Client::statusOf(client_.await(id));
  if (!st.isOk() && failed_.isOk()) {
    failed_ = std::move(st);
    cancel();
  }
  return failed_;
}

Status WritePipeline::settle(std::size_t unanswered) {
  for (auto it = queue_.begin(); failed_.isOk() && it != queue_.end();) {
    if (!client_.answered(it->id)) {
      ++it;
      continue;
    }
    const Chunk c = *it;
    it = queue_.erase(it);
    queuedBytes_ -= c.length;
    // The failure emptied queue_ through cancel(), so `it` is no longer valid and the loop cannot
    // go on.
    if (!take(c.id).isOk()) return failed_;
  }
  while (failed_.isOk() && queuedBytes_ > unanswered) {
    const Chunk c = queue_.front();
    queue_.pop_front();
    queuedBytes_ -= c.length;
    if (!take(c.id).isOk()) return failed_;
  }
  return failed_;
}

Status WritePipeline::write(const char* data, std::size_t size) {
  if (!failed_.isOk()) return failed_;
  while (size > 0) {
    const std::size_t n = std::min(size, client_.writeLength());
    // Room is made before posting: with a bound of 100000 and 32768 bytes to send, at most 67232
    // may stay out. A request as large as the bound waits for all earlier ones.
    if (!settle(limit_ > n ? limit_ - n : 0).isOk()) return failed_;
    queue_.push_back({client_.postWrite(file_, offset_, data, n), static_cast<std::uint32_t>(n)});
    queuedBytes_ += n;
    offset_ += n;
    data += n;
    size -= n;
    client_.poll();
  }
  // Waits only if a request larger than the bound is out; otherwise it just collects answers that
  // are in, so errors show early.
  return settle(limit_);
}

Status WritePipeline::flush() {
  return settle(0);
}

bool WritePipeline::answered() {
  client_.poll();
  // No byte count exceeds SIZE_MAX, so settle() never waits here.
  return !settle(SIZE_MAX).isOk() || queue_.empty();
}

void WritePipeline::cancel() {
  for (const Chunk& c : queue_) client_.forget(c.id);
  queue_.clear();
  queuedBytes_ = 0;
}

}  // namespace sftp
