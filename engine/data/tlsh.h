// TLSH of a whole run of bytes computed on several threads, digit for digit
// the digest the TLSH library gives (128 buckets, a one-byte checksum), which
// reads the bytes as one sequential stream. The buckets are sums over the
// windows of five bytes, so they are counted in slices on every thread (a
// slice reads the four bytes before it, and counts each window once); the
// checksum is a chain through all the bytes and takes one serial pass beside
// them, which counts on its way the slices no thread has taken yet: a chain
// waits on each of its steps, and counting fills the time it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zefra {

// Slices of this many bytes are the unit of work of the bucket counts.
inline constexpr std::size_t kTlshSliceSize = std::size_t{1} << 20;
// The shortest run of bytes that can have a digest.
inline constexpr std::size_t kTlshMinLength = 256;
// The longest run of bytes the library digests as a whole (its lengths are
// 32-bit); longer runs are not for SlicedTlsh.
inline constexpr std::uint64_t kTlshMaxLength = 0xFFFFFFFFu;

// How the buckets are counted: with the processor's byte permutations
// (AVX-512 VBMI and VBMI2), 64 windows at once, where it has them, or one
// window at a time. The same counts either way.
enum class TlshKernel { Best, Scalar };

// The digest text of the bytes (upper-case hexadecimal, no version prefix)
// computed in slices of `sliceSize` bytes on up to `threads` threads, the
// caller's included; empty when the bytes give no digest (fewer than 256,
// or too few different windows). `size` must not pass kTlshMaxLength.
std::string SlicedTlsh(const std::uint8_t* data, std::size_t size, int threads,
                       std::size_t sliceSize = kTlshSliceSize, TlshKernel kernel = TlshKernel::Best);
// The same work as tasks to run in any order on any threads (RunTasks),
// beside others: the checksum's serial pass first, then the slices. The
// last to end writes the text, with the prefix "T1" when showVersion is 1,
// to `text`, which is emptied now and must outlive them. No task when the
// bytes are too few for a digest. With `splitChecksum`, and the byte
// permutations, the checksum's pass is two tasks of two thirds of its time
// each (and more work in all): for threads to spare, not for one.
std::vector<std::function<void()>> SlicedTlshTasks(const std::uint8_t* data, std::size_t size, int showVersion,
                                                   std::string& text, std::size_t sliceSize = kTlshSliceSize,
                                                   TlshKernel kernel = TlshKernel::Best, bool splitChecksum = false);
// The digest's code of a length of 256 bytes or more (13 to 170).
std::uint8_t TlshLengthCode(std::uint32_t length);

} // namespace zefra
