#pragma once
// GIO registers its socket and D-Bus types the first time a process uses them,
// and a type with an interface takes GLib's class-init lock inside its
// once-guard. A thread of ours doing that while another thread's class_init
// (rtmp2sink's connection task, say) waits on the same guard, holding that
// lock, would leave both waiting for ever. So whoever starts a thread that
// connects registers these types first, on its own thread.
void OxuRegisterGioNetworkTypes();
