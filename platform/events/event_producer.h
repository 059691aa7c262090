/* Event library: producers declare events and publish them as D-Bus signals
 * on the system bus, on the interface that event_names.h names.
 *
 * Every call is made from the thread that runs the GLib main loop, which
 * dispatches the process's shared system bus connection. */
#ifndef EVENT_PRODUCER_H
#define EVENT_PRODUCER_H

#include "event_names.h"

#include <glib.h>

G_BEGIN_DECLS

/* Type codes of a declaration's keys; the value location points to an int. */
enum {
  EVENT_VALUE_INT = 1,
  EVENT_VALUE_BOOL = 2,
};

typedef struct _EventProducer EventProducer;
typedef struct _Event Event;

/* Called before GetState reads the values of one of the producer's
 * declarations; ARGUMENT is always NULL. A callback that starts something
 * which finishes later holds the answer with event_producer_hold_state. */
typedef void (*EventProducerCallback)(gpointer argument, gpointer user_data);

/* NULL when the system bus cannot be reached or NAME is not UTF-8. */
EventProducer *event_producer_new(const char *name);
EventProducer *event_producer_new_full(const char *name, EventProducerCallback callback,
                                       gpointer user_data);

/* Declares DECLARATION with keys given as (const char *key, int *location,
 * int type code) triples ended by NULL. Returns the new id (from 1 upwards,
 * unique in the process), or 0 on a bad type code or key list. */
int event_producer_register(EventProducer *producer, const char *declaration, ...)
    G_GNUC_NULL_TERMINATED;

/* Withdraws a registered id; anything else is ignored. TRUE when withdrawn. */
gboolean event_producer_undeclare(EventProducer *producer, int id);

/* A new event carrying the declaration's current values; NULL when ID is not
 * registered on PRODUCER. */
Event *event_producer_prepare_event(EventProducer *producer, int id);
/* Overwrites KEY with the int at LOCATION; FALSE when the key is unknown. */
gboolean event_set_value(Event *event, const char *key, const int *location);
/* Publishes EVENT unless its declaration was withdrawn meanwhile. ERROR is
 * reserved and may be NULL. */
gboolean event_producer_send_event(EventProducer *producer, Event *event, GError **error);
void event_free(Event *event);

/* While the producer is held, GetState calls of its declarations wait; its
 * callback is still called for each. Releasing answers every waiting call
 * with the values at that moment (or UnknownDeclaration if the declaration
 * is gone by then). Holding a held producer does nothing more. */
void event_producer_hold_state(EventProducer *producer);
void event_producer_release_state(EventProducer *producer);

/* Answers the GetState calls still waiting on the producer, withdraws what
 * it still has registered and frees it. */
void event_producer_free(EventProducer *producer);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(Event, event_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(EventProducer, event_producer_free)

G_END_DECLS

#endif
