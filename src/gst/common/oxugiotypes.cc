/*
 * Registers a fixed list of GIO socket, proxy and D-Bus types on the calling thread, so that a
 * connection started later finds them ready.
 */
#include "gst/common/oxugiotypes.h"

#include <gio/gio.h>

void OxuRegisterGioNetworkTypes()
{
    // Each macro calls its type's get_type function, so filling the array already registers the
    // types; g_type_ensure keeps the calls from being optimised away.
    const GType types[] = {
        G_TYPE_CANCELLABLE,
        G_TYPE_RESOLVER,
        G_TYPE_INET_ADDRESS,
        G_TYPE_SOCKET_ADDRESS,
        G_TYPE_INET_SOCKET_ADDRESS,
        G_TYPE_UNIX_SOCKET_ADDRESS,
        G_TYPE_NETWORK_ADDRESS,
        G_TYPE_PROXY_ADDRESS,
        G_TYPE_PROXY_ADDRESS_ENUMERATOR,
        G_TYPE_PROXY_RESOLVER,
        G_TYPE_SOCKET,
        G_TYPE_SOCKET_CLIENT,
        G_TYPE_SOCKET_CONNECTION,
        G_TYPE_TCP_CONNECTION,
        G_TYPE_UNIX_CONNECTION,
        G_TYPE_CREDENTIALS,
        G_TYPE_UNIX_FD_LIST,
        G_TYPE_DBUS_CONNECTION,
        G_TYPE_DBUS_MESSAGE,
        G_TYPE_DBUS_METHOD_INVOCATION,
        G_TYPE_DBUS_INTERFACE_SKELETON,
        G_TYPE_DBUS_OBJECT_SKELETON,
        G_TYPE_DBUS_OBJECT_MANAGER_SERVER,
    };
    for (GType type : types)
        g_type_ensure(type);
}
