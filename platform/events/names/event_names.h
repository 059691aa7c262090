/* The names of the event interface on the D-Bus system bus. Producers answer
 * at their unique names; the interface has no well-known bus name.
 *
 *   Declared   (i id, s declaration, s producer, a{sv} values)
 *   Undeclared (i id, s declaration)
 *   Event      (i id, s declaration, a{sv} values)
 *   GetState   (s declaration) -> (a{sv} values)
 */
#ifndef EVENT_NAMES_H
#define EVENT_NAMES_H

#define EVENT_OBJECT_PATH "/com/trelvo/Events"
#define EVENT_INTERFACE "com.trelvo.Events"

#define EVENT_SIGNAL_DECLARED "Declared"
#define EVENT_SIGNAL_UNDECLARED "Undeclared"
#define EVENT_SIGNAL_EVENT "Event"
#define EVENT_METHOD_GET_STATE "GetState"

/* GetState of a declaration that is not (or no longer) declared. */
#define EVENT_ERROR_UNKNOWN_DECLARATION "com.trelvo.Events.Error.UnknownDeclaration"

#endif
