'''Mock of the streaming service com.trelvo.Streamer

Parameters:
  clients        value of CurrentNumClients (default 0)
  type, get, then  the value's D-Bus type, how "Get" answers, and a change
                 right after it: see answers.py
  set_emit       how "SetEmitClientConnected" answers: "reply" (default),
                 "error" or "held" (taken and never answered)
  emit_on_request  after answering "SetEmitClientConnected", the mock emits
                 "ClientConnected" with its current state (default false)

"Get" is a method of the template, so reads show in the call log and as
MethodCalled.
'''

import os
import sys

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers  # noqa: E402
from answers import Get  # noqa: E402,F401  (the template's "Get")

BUS_NAME = 'com.trelvo.Streamer'
MAIN_OBJ = '/com/trelvo/Streamer'
MAIN_IFACE = 'com.trelvo.Streamer'
SYSTEM_BUS = True


def emit_client_connected(mock, clients):
    mock.EmitSignal(MAIN_IFACE, 'ClientConnected', 'bt', [int(clients) > 0, dbus.UInt64(0)])


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'CurrentNumClients', answers.state(parameters, parameters.get('clients', 0)))
    answers.set_up(mock, parameters, 'com.trelvo.Streamer.Error.Busy', emit_client_connected)
    mock.set_emit = parameters.get('set_emit', 'reply')
    mock.emit_on_request = parameters.get('emit_on_request', False)
    mock.held_requests = []


@dbus.service.method(MAIN_IFACE, in_signature='b', async_callbacks=('reply', 'fail'))
def SetEmitClientConnected(self, emit, reply, fail):
    if self.set_emit == 'held':
        self.held_requests.append(reply)
        return
    if self.set_emit == 'error':
        fail(dbus.exceptions.DBusException('Streamer is busy', name='com.trelvo.Streamer.Error.Busy'))
        return
    reply()
    if self.emit_on_request:
        emit_client_connected(self, self.props[MAIN_IFACE]['CurrentNumClients'])
