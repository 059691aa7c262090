'''What the mocked device services share: how they answer "Get" of their
state property, and the change signal that may follow an answer.

Template parameters understood here:
  type   D-Bus type of the state property: "i" (default), "u" or "s"
  get    how "Get" answers: "variant" (default), "plain" (an int32 that is
         not wrapped in a variant), "extra" (the variant and a further
         int32), "error", or "held": the call is taken
         and answered only when SetGet changes the mode (never, if nothing
         does), while the service goes on with everything else
  then   right after answering the first "Get", the state becomes this value
         and the service emits its change signal with it

Control: SetGet(s mode) of interface com.trelvo.Test.Answers on the main
object changes how "Get" answers; the calls held so far are answered in the
new mode. Calls of SetGet show in the call log like any other.
'''

import dbus

CONTROL_IFACE = 'com.trelvo.Test.Answers'
TYPES = {'i': dbus.Int32, 'u': dbus.UInt32, 's': dbus.String}


def state(parameters, value):
    '''VALUE as the state property of the type the parameters ask for.'''
    return TYPES[parameters.get('type', 'i')](value)


def set_up(mock, parameters, error_name, emit_change):
    '''EMIT_CHANGE(mock, value) emits the service's change signal.'''
    mock.answers = {
        'get': parameters.get('get', 'variant'),
        'then': parameters.get('then'),
        'held': [],
        'error_name': error_name,
        'emit_change': emit_change,
    }
    mock.AddMethod(CONTROL_IFACE, 'SetGet', 's', '', 'import answers; answers.set_get(self, args[0])')


def set_get(mock, mode):
    mock.answers['get'] = mode
    held, mock.answers['held'] = mock.answers['held'], []
    for call in held:
        answer_get(mock, *call)


def answer_get(mock, interface, name, reply, fail):
    state = getattr(mock, 'answers', None)
    if state is None:  # another object of the mock: a plain property
        value = mock.props[interface][name]
        reply(type(value)(value, variant_level=1))
        return
    if state['get'] == 'held':
        state['held'].append((interface, name, reply, fail))
        return
    if state['get'] == 'error':
        fail(dbus.exceptions.DBusException('Service is busy', name=state['error_name']))
        return
    value = mock.props[interface][name]
    if state['get'] == 'plain':
        reply(dbus.Int32(value))
    elif state['get'] == 'extra':
        reply(type(value)(value, variant_level=1), dbus.Int32(7))
    else:
        reply(type(value)(value, variant_level=1))
    if state['then'] is not None:
        then, state['then'] = state['then'], None
        mock.props[interface][name] = type(value)(then)
        state['emit_change'](mock, then)


# The template's own "Get": it takes its reply callbacks, so that a held
# call does not stop the service.
@dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', async_callbacks=('reply', 'fail'))
def Get(self, interface, name, reply, fail):
    answer_get(self, interface, name, reply, fail)
