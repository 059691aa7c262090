"""python-dbusmock template: the streaming service, 2 clients connected."""

import dbus

BUS_NAME = "com.trelvo.Streamer"
MAIN_OBJ = "/com/trelvo/Streamer"
MAIN_IFACE = "com.trelvo.Streamer"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {"CurrentNumClients": dbus.Int32(2)})
    mock.AddMethods(MAIN_IFACE, [("SetEmitClientConnected", "b", "", ""),
                                 ("Restart", "", "", "")])
