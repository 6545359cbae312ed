// The desktop calendar on Linux: Evolution Data Server, read through
// libecal over the session bus (the calendars of GNOME Calendar, Evolution
// and GNOME Online Accounts). Every call gives up after the time-out with
// "desktop calendar did not answer within {} ms"; where the service is
// absent the error is the bus's own text. Thread-safe; each call runs on a
// short-lived thread of its own ("quil-desktopcal"), which a service that
// hangs keeps until the bus gives up on it; the caller is answered at the
// time-out all the same.
#pragma once

#include <chrono>
#include <memory>

#include "calendar/system_calendar.hpp"

namespace quil::calendar {

inline constexpr std::chrono::milliseconds kDesktopCalendarTimeout{3000};

std::shared_ptr<const DesktopCalendarBackend> make_eds_calendar_backend(
    std::chrono::milliseconds timeout = kDesktopCalendarTimeout);

}  // namespace quil::calendar
