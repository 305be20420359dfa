// Bus addresses as the control service shows them: what only locates a bus is
// kept, anything else is cut out, also where GIO quotes the address in its errors.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "ctl/oxubusaddress.h"

namespace {

struct AddressCase {
    const char* address;
    const char* shown;
};

TEST(OxuBusAddress, ShowsWhatLocatesTheBusAndCutsTheRest)
{
    const AddressCase cases[] = {
        {"unix:path=/run/oxu/bus", "unix:path=/run/oxu/bus"},
        {"unix:path=/tmp/b,guid=0123abcd", "unix:path=/tmp/b,guid=0123abcd"},
        {"unix:abstract=/tmp/dbus-x", "unix:abstract=/tmp/dbus-x"},
        {"tcp:host=127.0.0.1,port=12434", "tcp:host=127.0.0.1,port=12434"},
        {"nonce-tcp:host=h,port=2,noncefile=/tmp/nonce", "nonce-tcp:host=h,port=2,noncefile=/tmp/nonce"},
        {"tcp:host=operator:hunter2@10.0.0.5,port=12434", "tcp:host=***@10.0.0.5,port=12434"},
        {"tcp:host=h,port=1,password=s3cret", "tcp:host=h,port=1,password=***"},
        {"unixexec:path=/usr/bin/ssh,argv1=-i,argv2=/home/u/key", "unixexec:path=/usr/bin/ssh,argv1=***,argv2=***"},
        {"unix:path=/run/a;tcp:host=h,port=2,token=abc", "unix:path=/run/a;tcp:host=h,port=2,token=***"},
        {"tcp:s3cret", "tcp:***"},
        {"nonsense", "***"},
        {"", ""},
    };
    for (const AddressCase& c : cases)
        EXPECT_EQ(OxuBusAddressShown(c.address), c.shown) << c.address;
}

// GIO's own errors for addresses that carry a secret: after scrubbing, the
// secret is gone and what locates the bus is still named.
TEST(OxuBusAddress, GioErrorsLoseTheSecret)
{
    const AddressCase cases[] = {
        {"unixexec:path=/bin/true,argv1=s3cret", "unixexec:path=/bin/true,argv1=***"},
        {"tcp:s3cret", "tcp:***"},
        {"unix:path=/nonexistent/bus;s3cret", "***"},
        {"s3cret", "***"},
    };
    for (const AddressCase& c : cases) {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            c.address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
        ASSERT_EQ(connection, nullptr) << c.address;
        const std::string raw = error->message;
        g_error_free(error);
        ASSERT_NE(raw.find("s3cret"), std::string::npos) << "GIO no longer quotes it: " << raw;
        const std::string scrubbed = OxuBusAddressScrub(raw, c.address);
        EXPECT_EQ(scrubbed.find("s3cret"), std::string::npos) << scrubbed;
        EXPECT_NE(scrubbed.find(c.shown), std::string::npos) << scrubbed;
    }
}

} // namespace
