#!/usr/bin/python3
"""Makes a Syncthing home for tests: loopback only, a known API key, nothing that reaches out.

usage: syncthing_home.py HOME GUI_PORT BEP_PORT API_KEY [ANNOUNCE_SERVER]
With an announce server (a URL of a local discovery server), the instance announces itself there as
tcp://localhost:BEP_PORT; the discovery server drops loopback IPs, not names. Prints the device ID.
"""
import subprocess
import sys
import xml.etree.ElementTree as ET

home, gui_port, bep_port, api_key = sys.argv[1:5]
announce_server = sys.argv[5] if len(sys.argv) > 5 else ""
subprocess.run(["syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"],
               check=True, capture_output=True)
path = home + "/config.xml"
tree = ET.parse(path)
root = tree.getroot()
gui = root.find("gui")
gui.set("tls", "true")
gui.find("address").text = "127.0.0.1:" + gui_port
key = gui.find("apikey")
if key is None:
    key = ET.SubElement(gui, "apikey")
key.text = api_key
options = root.find("options")
for name in ("listenAddress",):
    for element in options.findall(name):
        options.remove(element)
ET.SubElement(options, "listenAddress").text = ("tcp://localhost:" if announce_server else "tcp://127.0.0.1:") + bep_port
settings = {
    "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false", "relaysEnabled": "false",
    "natEnabled": "false", "crashReportingEnabled": "false", "urAccepted": "-1",
    "autoUpgradeIntervalH": "0", "stunKeepaliveStartS": "0",
    "urURL": "https://127.0.0.1:9/", "releasesURL": "https://127.0.0.1:9/",
    "crashReportingURL": "https://127.0.0.1:9/", "stunServer": "127.0.0.1:9",
    "globalAnnounceServer": announce_server or "https://127.0.0.1:9/",
}
if announce_server:
    settings["globalAnnounceEnabled"] = "true"
for name, value in settings.items():
    elements = options.findall(name)
    for element in elements:
        options.remove(element)
    ET.SubElement(options, name).text = value
tree.write(path)
out = subprocess.run(["syncthing", "serve", "--home=" + home, "--device-id"], check=True, capture_output=True,
                     text=True)
print(out.stdout.strip())
