// SPDX-License-Identifier: MIT
#pragma once

// Reading or writing one open file with many requests in flight: the
// pipelines keep up to a bound of request bytes unanswered, so a copy costs
// round trips only at its start and end, not per request.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sftp/client.h"
#include "sftp/status.h"

namespace sftp {

// Reads a file from offset 0 in order. Replies may come in any order; bytes
// are handed out in file order all the same. A reply shorter than asked (the
// server may answer any READ with fewer bytes) is followed by a request for
// the rest, ahead of the requests already queued.
class ReadPipeline {
 public:
  ReadPipeline(Client& client, FileRef file, std::size_t bytesInFlight);
  ~ReadPipeline() { cancel(); }
  ReadPipeline(const ReadPipeline&) = delete;
  ReadPipeline& operator=(const ReadPipeline&) = delete;

  // With a known size no request asks past it but one, sent along with the
  // last ones before it, which shows the end or whatever lies beyond (a size
  // may be wrong); past it, one request at a time asks on.
  void setKnownSize(std::uint64_t size);
  // Reads on from `offset`, to the end of the file. Only before the first
  // read.
  void startAt(std::uint64_t offset) { nextOffset_ = offset; }
  // Reads only the stripes `first`, `first + stride`, ... of `length` bytes
  // each, in that order, up to the known size and not past it (set that
  // first): one of several pipelines that share a file between them. read()
  // then gives the stripes' bytes one after the other; a caller that hands
  // them out in file order takes `length` bytes from each pipeline in turn.
  // Only before the first read, or after askFirst() when `first` is 0.
  void setStripes(std::uint64_t first, std::uint64_t length, std::uint64_t stride);
  // Asks for the first request's worth of the file before its size is
  // known, so that the size and the data of a small file come back in one
  // round trip. With `sizeHint` (the size a listing gave) under a request's
  // worth, asks for that much and for what follows: a file of that size then
  // shows its end in the same round trip. Only before the first read.
  void askFirst(std::uint64_t sizeHint = UINT64_MAX);
  // Gives up to `size` bytes in order; `got` 0 at the end of the file. The
  // first error ends the file: it is given again on every later call.
  Status read(char* buf, std::size_t size, std::size_t& got);
  // Drops the requests still out; their replies are discarded on arrival.
  void cancel();

 private:
  struct Chunk {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  void topUp();

  Client& client_;
  FileRef file_;
  std::size_t limit_;
  std::deque<Chunk> queue_;  // in file order
  std::size_t queuedBytes_ = 0;
  std::uint64_t nextOffset_ = 0;  // the first byte not asked for yet
  std::string ready_;             // bytes received and not yet handed out, from readyPos_
  std::size_t readyPos_ = 0;
  bool sizeKnown_ = false;
  std::uint64_t knownSize_ = 0;
  bool striped_ = false;
  std::uint64_t stripeLength_ = 0;
  std::uint64_t stride_ = 0;
  std::uint64_t stripeEnd_ = 0;  // the end of the stripe nextOffset_ lies in
  bool eof_ = false;
  Status failed_;
};

// Writes a file from offset 0 (or where moveTo() says) in order. write() returns once its bytes are
// queued as requests and no more than the bound are unanswered; flush()
// waits for every answer. The first error reply fails that call and every
// later one: a file is written whole only when flush() gave ok.
class WritePipeline {
 public:
  WritePipeline(Client& client, FileRef file, std::size_t bytesInFlight);
  ~WritePipeline() { cancel(); }
  WritePipeline(const WritePipeline&) = delete;
  WritePipeline& operator=(const WritePipeline&) = delete;

  // The bytes are copied into requests: the caller may reuse `data` at once.
  Status write(const char* data, std::size_t size);
  Status flush();
  // The next write() goes on at `offset`: for one of several pipelines that
  // share a file, each writing its own parts of it.
  void moveTo(std::uint64_t offset) { offset_ = offset; }
  // Takes the answers already there, without waiting; true once every
  // request is answered or one failed (flush() then gives the outcome).
  bool answered();
  void cancel();
  std::uint64_t offset() const { return offset_; }

 private:
  struct Chunk {
    std::uint32_t id;
    std::uint32_t length;
  };
  // Takes every answer already there, then waits in order until no more
  // than `unanswered` bytes are out.
  Status settle(std::size_t unanswered);
  Status take(std::uint32_t id);

  Client& client_;
  FileRef file_;
  std::size_t limit_;
  std::deque<Chunk> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t offset_ = 0;
  Status failed_;
};

}  // namespace sftp
