'''Mock of the streaming service com.trelvo.Streamer

Parameters:
  clients        value of CurrentNumClients (default 0)
  clients_type   D-Bus type of that value: "i" (default), "u" or "s"
  get            how "Get" answers: "variant" (default), "plain" (an int32
                 that is not wrapped in a variant), "error" or "silent"
                 (answers only after the caller's time-out)
  emit_on_request  "SetEmitClientConnected" makes the mock emit
                 "ClientConnected" with its current state (default false)

"Get" is a mock method, so reads show in the call log and as MethodCalled.
'''

import dbus

BUS_NAME = 'com.trelvo.Streamer'
MAIN_OBJ = '/com/trelvo/Streamer'
MAIN_IFACE = 'com.trelvo.Streamer'
SYSTEM_BUS = True

TYPES = {'i': dbus.Int32, 'u': dbus.UInt32, 's': dbus.String}

GET_CODE = {
    'variant': 'ret = self.props[args[0]][args[1]]',
    'plain': 'ret = dbus.Int32(self.props[args[0]][args[1]])',
    'error': "raise dbus.exceptions.DBusException('Streamer is busy', "
             "name='com.trelvo.Streamer.Error.Busy')",
    'silent': 'import time; time.sleep(40)',
}


def load(mock, parameters):
    kind = TYPES[parameters.get('clients_type', 'i')]
    clients = parameters.get('clients', 0)
    mock.AddProperty(MAIN_IFACE, 'CurrentNumClients', kind(clients))
    get = parameters.get('get', 'variant')
    mock.AddMethod(dbus.PROPERTIES_IFACE, 'Get', 'ss', 'i' if get == 'plain' else 'v',
                   GET_CODE[get])
    emit = ''
    if parameters.get('emit_on_request', False):
        emit = ("self.EmitSignal('com.trelvo.Streamer', 'ClientConnected', 'bt', "
                "[self.props['com.trelvo.Streamer']['CurrentNumClients'] > 0, dbus.UInt64(0)])")
    mock.AddMethod(MAIN_IFACE, 'SetEmitClientConnected', 'b', '', emit)
