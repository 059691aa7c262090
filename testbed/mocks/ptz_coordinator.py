'''Mock of the PTZ coordinator com.trelvo.PTZ.Coordinator

One object a channel, /com/trelvo/PTZ/Coordinator/N, each with the int32
property DriverState. The signal DriverState (channel, state) is emitted with
EmitSignal on any of them.

Parameters:
  state      DriverState of channel 1 (default 0)
  channels   further channels as {"N": state} (default none)
'''

import dbus

BUS_NAME = 'com.trelvo.PTZ.Coordinator'
MAIN_OBJ = '/com/trelvo/PTZ/Coordinator/1'
MAIN_IFACE = 'com.trelvo.PTZ.Coordinator'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'DriverState', dbus.Int32(parameters.get('state', 0)))
    for channel, state in parameters.get('channels', {}).items():
        mock.AddObject('/com/trelvo/PTZ/Coordinator/' + channel, MAIN_IFACE,
                       {'DriverState': dbus.Int32(state)}, [])
