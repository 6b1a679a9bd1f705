// The service's instruments: their names, help texts and buckets, and
// the children of every label set made up front, so that an update never
// looks anything up under a lock.
#include "model/telemetry.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "buildinfo.hpp"
#include "metrics/process.hpp"

namespace model::telemetry {
namespace {

// Keeps one process-wide set of metrics and turns each reported event into updates on it. The
// reporting functions fetch the shared Instruments object through instruments(), turn label text
// into array positions with indexOf, and update the metrics through stored pointers. Groups tied
// to flood control, the read pause, parking and concurrent delivery start as null pointers; their
// register functions fill them once and have to run before such a pointer is used. The label
// arrays double as index tables, so their order matters: "none" is last here because indexOf falls
// back to the last name.
constexpr std::array kinds{std::string_view("success"), std::string_view("wrongpass"),
                           std::string_view("unidentified"), std::string_view("none")};
// "held" and "parked" are last: their children exist only where flood
// control runs and where parking is configured.
constexpr std::array outcomes{std::string_view("mailed"), std::string_view("filtered"), std::string_view("failed"),
                              std::string_view("held"), std::string_view("parked")};
// The column of "held" in `events`, and also the bound of the constructor's loop, which therefore
// makes columns 0 to 2 only. It has to equal the number of Outcome::Held, because EventHandled
// uses the enum value itself as the column.
constexpr std::size_t held = 3;
// Bound to Outcome::Parked in the same way; changing the order of the names, the enum or these
// constants alone would count events under the wrong label.
constexpr std::size_t parked = 4;
// The order gives the positions in `failures`; "other" stays last so that unknown text lands on
// it.
constexpr std::array classes{std::string_view("4xx"), std::string_view("5xx"), std::string_view("network"),
                             std::string_view("other")};

// The result is below N whatever the text, so callers index with it unchecked. With `kinds`,
// "wrongpass" gives 1, while "none", an empty text and "Success" (the comparison is exact) all
// give 3.
template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    // Stops before the last name, which needs no comparison since it is the fallback.
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (names[i] == name) return i;
    return N - 1;  // the last name stands for every other
}

// Keeps the fraction of a second, so that ages are not rounded to whole seconds.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pointers lead into `registry`, so it has to live as long as they are used. Those set by the
// constructor are not changed afterwards. The ones filled later are plain pointers where each
// reader first passes the matching std::call_once, which also makes the writes visible to its
// thread.
struct Instruments {
    metrics::Registry registry;
    // Indexed by kind, then outcome. The "held" and "parked" columns are null until registerFlood
    // and registerParking fill them.
    std::array<std::array<metrics::Counter*, outcomes.size()>, kinds.size()> events{};
    metrics::Counter* mailsSent = nullptr;
    std::array<metrics::Counter*, classes.size()> failures{};
    metrics::Histogram* sendDuration = nullptr;
    metrics::Histogram* eventAge = nullptr;
    metrics::Gauge* lastMailSent = nullptr;
    metrics::Gauge* brokerConnected = nullptr;
    // Kept so that the "held" and "parked" children can be added to the same family later.
    metrics::Family<metrics::Counter>* eventFamily = nullptr;
    metrics::Gauge* floodHeld = nullptr;
    std::once_flag floodRegistered;
    // Atomic because BrokerReadPaused(false) reads it without passing `pauseRegistered`; null
    // means that no pause has been reported yet.
    std::atomic<metrics::Gauge*> readPaused{nullptr};
    metrics::Counter* readPauses = nullptr;
    std::once_flag pauseRegistered;
    std::once_flag parkingRegistered;
    // Atomic because Parking() reads it without passing `parkingRegistered`.
    std::atomic<bool> parking{false};
    metrics::Gauge* sessionsOpen = nullptr;
    metrics::Gauge* sessionsBusy = nullptr;
    metrics::Histogram* mailsPerConnection = nullptr;
    metrics::Gauge* backoff = nullptr;
    std::once_flag deliveryRegistered;

    Instruments() {
        auto& family = registry.AddCounter(
            "login_alert_events_total",
            "Login events handled, by event kind (none: no kind, or a body that could not be read) and outcome "
            "(mailed, filtered, failed; held: kept back by flood control for a summary mail; parked: a failure of its "
            "own, copied to the parking queue).",
            {"kind", "outcome"});
        // Makes 4 kinds times 3 outcomes, 12 children, so these series exist before the first
        // event is counted.
        for (std::size_t k = 0; k < kinds.size(); ++k)
            for (std::size_t o = 0; o < held; ++o) events[k][o] = &family.With({kinds[k], outcomes[o]});
        eventFamily = &family;
        mailsSent = &registry.AddCounter("login_alert_mails_sent_total", "Alert mails the SMTP server accepted.")
                         .With({});
        auto& failureFamily = registry.AddCounter(
            "login_alert_smtp_failures_total",
            "Mail sends that failed, by class: the SMTP reply's (4xx, 5xx), network (connecting, TLS, time-outs, "
            "a lost connection) or other (the client gave up on its own).",
            {"class"});
        for (std::size_t c = 0; c < classes.size(); ++c) failures[c] = &failureFamily.With({classes[c]});
        sendDuration = &registry
                            .AddHistogram("login_alert_send_duration_seconds",
                                          "Time taken by one mail's SMTP delivery, successful or not.",
                                          {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 600})
                            .With({});
        eventAge = &registry
                        .AddHistogram("login_alert_event_age_seconds",
                                      "Time from an event's date to its mail being sent, for events with a date.",
                                      {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200, 21600, 86400})
                        .With({});
        lastMailSent = &registry
                            .AddGauge("login_alert_last_mail_sent_timestamp_seconds",
                                      "Unix time of the last alert mail the SMTP server accepted (0: none yet).")
                            .With({});
        brokerConnected = &registry
                               .AddGauge("login_alert_broker_connected",
                                         "1 while the connection to the broker is open, 0 otherwise.")
                               .With({});
        // No pointer is kept, since the value is set once here and has no update function.
        registry
            .AddGauge("login_alert_build_info", "The version of login-alert that runs; the value is always 1.",
                      {"version"})
            .With({buildinfo::Version})
            .Set(1);
        metrics::AddProcessMetrics(registry);
    }
};

// The instruments of flood control, made at its first report.
void registerFlood(Instruments& all) {
    // Threads that report at the same time wait here until the gauge and the four "held" children
    // exist; later calls pass straight through.
    std::call_once(all.floodRegistered, [&] {
        all.floodHeld = &all.registry
                             .AddGauge("login_alert_flood_held_events",
                                       "Events flood control holds back for a summary mail.")
                             .With({});
        for (std::size_t k = 0; k < kinds.size(); ++k)
            all.events[k][held] = &all.eventFamily->With({kinds[k], outcomes[held]});
    });
}

// The instruments of the read pause, made at the first pause.
void registerPause(Instruments& all) {
    std::call_once(all.pauseRegistered, [&] {
        all.readPauses = &all.registry
                              .AddCounter("login_alert_broker_read_pauses_total",
                                          "Times reading from the broker paused because the deliveries read but "
                                          "not yet handled were past their memory budget.")
                              .With({});
        all.readPaused.store(&all.registry
                                  .AddGauge("login_alert_broker_read_paused",
                                            "1 while reading from the broker is paused for the memory budget of "
                                            "the deliveries read but not yet handled, 0 otherwise.")
                                  .With({}));
    });
}

// The series of parked events, made when parking is configured.
void registerParking(Instruments& all) {
    std::call_once(all.parkingRegistered, [&] {
        for (std::size_t k = 0; k < kinds.size(); ++k)
            all.events[k][parked] = &all.eventFamily->With({kinds[k], outcomes[parked]});
        // Set last, so that a thread that sees Parking() return true can rely on the "parked"
        // children being there.
        all.parking = true;
    });
}

// The instruments of concurrent delivery, made at its first report.
void registerDelivery(Instruments& all) {
    // One flag covers all four instruments: whichever of DeliverySessions, ConnectionClosed and
    // DeliveryBackoff reports first makes the others too.
    std::call_once(all.deliveryRegistered, [&] {
        all.sessionsOpen = &all.registry
                                .AddGauge("login_alert_smtp_sessions_open",
                                          "SMTP sessions that hold an open connection to the mail server.")
                                .With({});
        all.sessionsBusy =
            &all.registry.AddGauge("login_alert_smtp_sessions_busy", "SMTP sessions sending a mail now.").With({});
        all.mailsPerConnection = &all.registry
                                      .AddHistogram("login_alert_smtp_mails_per_connection",
                                                    "Mails one kept SMTP connection carried, observed when it closed.",
                                                    {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 10000})
                                      .With({});
        all.backoff = &all.registry
                           .AddGauge("login_alert_smtp_backoff_seconds",
                                     "The pause of the SMTP sessions after temporary failures (0: none).")
                           .With({});
    });
}

// Never destroyed: threads may update it while the process ends.
Instruments& instruments() {
    // Built at the first use; if several threads arrive together, one constructs it and the others
    // wait.
    static Instruments& all = *new Instruments();
    return all;
}

}  // namespace

metrics::Registry& Registry() { return instruments().registry; }

void EventHandled(std::string_view kind, Outcome outcome) {
    // Has to come before the lookup below: an event may be counted as held before FloodHeld was
    // ever called, and its column would still be null.
    if (outcome == Outcome::Held) registerFlood(instruments());
    if (outcome == Outcome::Parked) registerParking(instruments());
    // An empty kind with Outcome::Parked, for example, updates events[3][4].
    instruments().events[indexOf(kinds, kind)][static_cast<std::size_t>(outcome)]->Inc();
}

void EventAge(std::int64_t date) {
    const double age = unixNow() - static_cast<double>(date);
    // With the clock at 1002.5, a date of 1000 is observed as 2.5; a date of 1005 gives -2.5 and
    // is observed as 0.
    instruments().eventAge->Observe(age < 0 ? 0 : age);
}

void MailSent(double seconds) {
    Instruments& all = instruments();
    all.mailsSent->Inc();
    all.sendDuration->Observe(seconds);
    all.lastMailSent->Set(unixNow());
}

void SendFailed(double seconds, std::string_view failureClass) {
    Instruments& all = instruments();
    // Failed sends share this histogram with the successful ones of MailSent, so its count is that
    // of all sends reported, not of mails accepted.
    all.sendDuration->Observe(seconds);
    all.failures[indexOf(classes, failureClass)]->Inc();
}

void BrokerConnected(bool connected) { instruments().brokerConnected->Set(connected ? 1 : 0); }

void BrokerReadPaused(bool paused) {
    Instruments& all = instruments();
    if (paused) {
        registerPause(all);
        // Counts calls, not changes of state: a second call with true during the same pause would
        // count another one, so callers report each pause once.
        all.readPauses->Inc();
    }
    // Still null when reading resumes without an earlier pause; the call then leaves no trace in
    // the metrics.
    if (metrics::Gauge* gauge = all.readPaused.load()) gauge->Set(paused ? 1 : 0);
}

void ParkingOn() { registerParking(instruments()); }

bool Parking() { return instruments().parking.load(); }

void FloodHeld(double events) {
    Instruments& all = instruments();
    // Needed before the gauge is touched, and it makes the "held" series as well, so a first
    // report of 0 already exports them all.
    registerFlood(all);
    all.floodHeld->Set(events);
}

void DeliverySessions(double open, double busy) {
    Instruments& all = instruments();
    registerDelivery(all);
    all.sessionsOpen->Set(open);
    all.sessionsBusy->Set(busy);
}

void ConnectionClosed(double mails) {
    Instruments& all = instruments();
    registerDelivery(all);
    all.mailsPerConnection->Observe(mails);
}

void DeliveryBackoff(double seconds) {
    Instruments& all = instruments();
    registerDelivery(all);
    all.backoff->Set(seconds);
}

}  // namespace model::telemetry
