// What every client of the desktop portal (org.freedesktop.portal.Desktop) shares: its names,
// and the object paths on which it answers a request or keeps a session, which a client works
// out itself so that it can listen there before it asks. Any thread, with its own connection.
#pragma once
#include <cstddef>

struct sd_bus;

constexpr char PORTAL_NAME[] = "org.freedesktop.portal.Desktop";
constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char PORTAL_REQUEST_INTERFACE[] = "org.freedesktop.portal.Request";
constexpr char PORTAL_SESSION_INTERFACE[] = "org.freedesktop.portal.Session";

// The request object the portal answers a call with handle_token `token` on:
// /org/freedesktop/portal/desktop/request/<sender>/<token>, where the sender is the
// connection's unique name without the colon and with dots as underscores. False when the
// connection has no unique name yet or the path does not fit.
bool portal_request_path(sd_bus* bus, const char* token, char* out, size_t capacity);
// The same for the session created with session_handle_token `token` (…/session/<sender>/<token>).
bool portal_session_path(sd_bus* bus, const char* token, char* out, size_t capacity);
