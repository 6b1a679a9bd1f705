// The service's metrics: the instruments the components update as they
// work, all in one registry, which the service serves when the
// configuration asks for it. Every update is a few atomic operations: the
// consumer thread never waits for a scrape.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics/metrics.hpp"

namespace model::telemetry {

/// How the handler ended with one message; `Held`: kept back by flood
/// control for a summary mail; `Parked`: a failure of its own, copied to
/// the parking queue.
enum class Outcome { Mailed, Filtered, Failed, Held, Parked };

/// The registry of the instruments below, of the process metrics and of
/// login_alert_build_info.
[[nodiscard]] metrics::Registry& Registry();

/// Counts one message in login_alert_events_total{kind,outcome}. `kind` is
/// "success", "wrongpass" or "unidentified"; any other text (empty: the
/// message has none, or its body could not be read) counts as "none".
void EventHandled(std::string_view kind, Outcome outcome);

/// Observes, in login_alert_event_age_seconds, the time from an event's
/// `date` (unix seconds) to now, when its mail was sent; a date in the
/// future counts as 0.
void EventAge(std::int64_t date);

/// One mail the SMTP server accepted after `seconds` of sending: counts it,
/// observes the duration and sets the time of the last mail to now.
void MailSent(double seconds);

/// One send that failed after `seconds`: observes the duration and counts
/// the failure in login_alert_smtp_failures_total{class}, `failureClass`
/// being "4xx", "5xx", "network" or "other".
void SendFailed(double seconds, std::string_view failureClass);

/// Sets login_alert_broker_connected: 1 while the broker connection is
/// open, 0 otherwise.
void BrokerConnected(bool connected);

/// Reading from the broker paused (`paused`) because the deliveries read
/// but not yet handled are past their memory budget, or read on: sets
/// login_alert_broker_read_paused and counts each pause in
/// login_alert_broker_read_pauses_total. Both are exported from the first
/// pause on; before it a call with false does nothing.
void BrokerReadPaused(bool paused);
/// Makes the series of the outcome "parked", which exist only where parking
/// is configured; called at start when it is.
void ParkingOn();

/// True once `ParkingOn` was called: a failure of the message's own is then
/// counted as parked.
[[nodiscard]] bool Parking();

/// Sets login_alert_flood_held_events, the events flood control holds back
/// for a summary mail. The gauge is exported from the first call on, so
/// flood control calls it (with 0) when it starts.
void FloodHeld(double events);

/// Sets login_alert_smtp_sessions_open (sessions holding a connection) and
/// login_alert_smtp_sessions_busy (sessions sending a mail). Exported from
/// the first call on, which concurrent delivery makes when it starts.
void DeliverySessions(double open, double busy);

/// Observes, in login_alert_smtp_mails_per_connection, the mails one kept
/// connection carried when it closed.
void ConnectionClosed(double mails);

/// Sets login_alert_smtp_backoff_seconds: the pause of the sessions after
/// temporary failures, 0 when they do not pause.
void DeliveryBackoff(double seconds);

}  // namespace model::telemetry
