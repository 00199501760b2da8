#!/usr/bin/python3
"""Makes Syncthing instances share one folder, through their REST APIs.

usage: syncthing_share.py FOLDER_ID PATH_ROOT (API_PORT API_KEY DEVICE_ID BEP_PORT)...
Each instance learns every other one (static address tcp://127.0.0.1:BEP_PORT) and gets the folder
at PATH_ROOT/<its device ID>, shared with all.
"""
import json
import os
import ssl
import sys
import urllib.request

folder, root = sys.argv[1:3]
rest = sys.argv[3:]
instances = [rest[i:i + 4] for i in range(0, len(rest), 4)]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def post(port, key, path, body):
    request = urllib.request.Request("https://127.0.0.1:%s%s" % (port, path), data=json.dumps(body).encode(),
                                     headers={"X-API-Key": key, "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        answer.read()


for port, key, device, _ in instances:
    for _, _, other, other_bep in instances:
        if other != device:
            post(port, key, "/rest/config/devices",
                 {"deviceID": other, "name": other[:7], "addresses": ["tcp://127.0.0.1:" + other_bep]})
    path = os.path.join(root, device)
    os.makedirs(path, exist_ok=True)
    post(port, key, "/rest/config/folders",
         {"id": folder, "label": folder, "path": path, "type": "sendreceive",
          "devices": [{"deviceID": d} for _, _, d, _ in instances]})
