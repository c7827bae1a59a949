// The page's one command, `workspace`: reads the action, checks the calling
// window, and hands the action to the Desktop's `Turns`, which runs the
// actions on the core one at a time in arrival order; no lock of its own. A
// Bridge may be shared between threads.
#pragma once

#include "platform/window.hpp"
#include "tovik/core.hpp"
#include "tovik/turns.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::shell {

// The shell's state for the life of the process: the core and the session
// token (empty when signed out), which only `execute` changes, one action at a
// time in arrival order through `turns`.
struct Desktop {
    explicit Desktop(Core opened) : core(std::move(opened)) {}

    Core core;
    std::string slot;
    Turns turns{core};
};

using platform::Settle;

class Bridge {
  public:
    // Command tasks run on `runtime`, never on the caller's thread.
    explicit Bridge(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

    // Makes the state available to every later call.
    void place(std::shared_ptr<Desktop> desktop);
    std::shared_ptr<Desktop> desktop() const { return desktop_.load(); }

    // Starts the call and returns at once; `settle` is called once, on a runtime
    // thread. False, without calling `settle`, when `command` is not ours.
    bool handle(std::string_view command, boost::json::value args, std::string label,
                Settle settle);

  private:
    boost::asio::any_io_executor runtime_;
    std::atomic<std::shared_ptr<Desktop>> desktop_;
};

}  // namespace tovik::shell
