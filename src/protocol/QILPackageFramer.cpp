/*
 * Adapts the buffering package reader to a socket read, feeding it only the bytes that earlier
 * calls have not passed on.
 */
#include "protocol/QILPackageFramer.h"

#include <memory>

#include "protocol/QILPackageReader.h"

platform::AsyncSocket::Framer qilPackageFramer() {
  struct State {
    QILPackageReader reader;
    std::size_t fed = 0;
  };
  auto state = std::make_shared<State>();
  return [state](QILByteView buffered) -> std::optional<std::size_t> {
    if (buffered.size() > state->fed) {
      state->reader.append(buffered.subspan(state->fed));
      state->fed = buffered.size();
    }
    if (!state->reader.next()) return std::nullopt;
    // What the reader took, skipped stray bytes included.
    return state->fed - state->reader.bufferedSize();
  };
}
