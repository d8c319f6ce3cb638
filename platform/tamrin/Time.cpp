#include "tamrin/Time.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace TIME
{
boost::posix_time::ptime GetCurrentDateTimeUTC()
{
    return boost::posix_time::microsec_clock::universal_time();
}

double ToMjd(const boost::posix_time::ptime &time)
{
    // Not-a-date and the infinities have no day number; 0 keeps them out of arithmetic.
    if (time.is_special())
        return 0.0;
    const double day = static_cast<double>(time.date().modjulian_day());
    const double fraction = static_cast<double>(time.time_of_day().total_microseconds()) / 86400e6;
    return day + fraction;
}
} // namespace TIME
