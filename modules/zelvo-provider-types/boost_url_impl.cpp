// The compiled part of Boost.URL, which Debian ships as sources only.
#include <boost/url/src.hpp>
