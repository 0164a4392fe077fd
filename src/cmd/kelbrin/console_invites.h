// The console invitation prompt: a queue with room for one invitation code,
// fed by a reader of standard input that starts when the client is ready.
#pragma once

#include <ostream>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"

namespace kelbrin::cmd {

inline constexpr char kInvitePrompt[] =
    "Har du en engangskode? Indsæt den og tryk Enter. Du kan også vente på "
    "administratorens godkendelse.";

class ConsoleInvites {
 public:
  // Reads fd (standard input) once Start is called; ends with ctx.
  ConsoleInvites(const Context& ctx, std::ostream& out, int fd = 0);
  // Stops the reader and waits for it.
  ~ConsoleInvites();
  ConsoleInvites(const ConsoleInvites&) = delete;
  ConsoleInvites& operator=(const ConsoleInvites&) = delete;

  Channel<std::string>& Queue() { return queue_; }

  // The ready callback: prints the prompt and starts reading lines. Each
  // non-empty trimmed line is handed to the queue, waiting until the queue
  // takes it or the context ends. Later calls do nothing.
  void Start();

 private:
  Context ctx_;
  Context::CancelFunc stop_;
  std::ostream& out_;
  int fd_;
  Channel<std::string> queue_{1};
  std::thread reader_;
};

}  // namespace kelbrin::cmd
