'''Mock of the PTZ coordinator com.trelvo.PTZ.Coordinator

One object a channel, /com/trelvo/PTZ/Coordinator/N, each with the int32
property DriverState. The signal DriverState (channel, state) is emitted with
EmitSignal on any of them.

Parameters:
  state      DriverState of channel 1 (default 0)
  channels   further channels as {"N": state} (default none)
  type, get, then  the D-Bus type of channel 1's DriverState, how "Get" on
             it answers, and a change right after it: see answers.py
'''

import os
import sys

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers  # noqa: E402
from answers import Get  # noqa: E402,F401  (the template's "Get")

BUS_NAME = 'com.trelvo.PTZ.Coordinator'
MAIN_OBJ = '/com/trelvo/PTZ/Coordinator/1'
MAIN_IFACE = 'com.trelvo.PTZ.Coordinator'
SYSTEM_BUS = True


def emit_driver_state(mock, state):
    mock.EmitSignal(MAIN_IFACE, 'DriverState', 'ii', [dbus.Int32(1), dbus.Int32(state)])


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'DriverState', answers.state(parameters, parameters.get('state', 0)))
    answers.set_up(mock, parameters, 'com.trelvo.PTZ.Coordinator.Error.Busy', emit_driver_state)
    for channel, state in parameters.get('channels', {}).items():
        mock.AddObject('/com/trelvo/PTZ/Coordinator/' + channel, MAIN_IFACE,
                       {'DriverState': dbus.Int32(state)}, [])
