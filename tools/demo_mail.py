#!/usr/bin/python3
# demo_mail.py MAILDIR COUNT   writes sample mail straight into a Dovecot Maildir++ tree:
# several folders, French and English, plain and HTML, some with attachments, some unread;
# the newest one lies in the inbox and is HTML.
import base64, email.utils, os, random, sys, time

root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
people = [("Camille Martin", "camille.martin@exemple.fr"), ("Hugo Bernard", "hugo@atelier-bernard.fr"),
          ("Léa Dubois", "lea.dubois@exemple.fr"), ("Alice Walker", "alice@example.com"),
          ("Ben Carter", "ben.carter@example.net"), ("Priya Shah", "priya@example.org"),
          ("Service client", "noreply@boutique.example"), ("GitLab", "gitlab@ci.example.com"),
          ("Marc Lefèvre", "marc.lefevre@exemple.fr"), ("Sophie Nguyen", "sophie@example.com")]
subjects_fr = ["Réunion de jeudi", "Compte rendu du projet", "Votre commande a été expédiée", "Photos du week-end",
               "Facture de décembre", "Déjeuner la semaine prochaine ?", "Relance : devis cuisine",
               "Invitation : anniversaire de Chloé", "Nouvelles de l'équipe", "Préparation du séminaire"]
subjects_en = ["Quarterly planning", "Re: design review notes", "Your order has shipped", "Weekend hike?",
               "Invoice #4821", "Lunch next week", "Build failed on main", "Welcome to the team",
               "Conference travel details", "Quick question about the report"]
bodies_fr = ["Bonjour,\n\nPetit rappel pour la réunion de jeudi à 10 h. L'ordre du jour est en pièce jointe.\n\nBonne journée,\n",
             "Salut !\n\nTu es disponible pour déjeuner mardi ou mercredi ? Il y a un nouveau restaurant près du bureau.\n\nÀ bientôt\n",
             "Bonjour,\n\nVeuillez trouver ci-joint le compte rendu. N'hésitez pas si vous avez des questions.\n\nCordialement,\n"]
bodies_en = ["Hi,\n\nJust a reminder about Thursday's meeting at 10am. The agenda is attached.\n\nThanks,\n",
             "Hey!\n\nAre you free for lunch on Tuesday or Wednesday? There's a new place near the office.\n\nCheers\n",
             "Hello,\n\nPlease find the notes attached. Let me know if anything is unclear.\n\nBest regards,\n"]
folders = [("", 0.55), (".Archive", 0.15), (".Sent", 0.1), (".Projets", 0.1), (".Projets.2026", 0.05), (".Junk", 0.05)]
me = ("Demo", "test@example.org")


def pick_folder():
    x, acc = rnd.random(), 0.0
    for name, share in folders:
        acc += share
        if x < acc:
            return name
    return ""


def message(i, when):
    fr = rnd.random() < 0.5
    who = rnd.choice(people)
    subject = rnd.choice(subjects_fr if fr else subjects_en)
    text = rnd.choice(bodies_fr if fr else bodies_en) + who[0].split()[0] + "\n"
    folder = "" if i == 0 else pick_folder()
    sender, rcpt = (me, who) if folder == ".Sent" else (who, me)
    head = [f"From: {email.utils.formataddr(sender)}", f"To: {email.utils.formataddr(rcpt)}",
            f"Subject: =?utf-8?b?{base64.b64encode(subject.encode()).decode()}?=",
            f"Date: {email.utils.formatdate(when, localtime=False)}",
            f"Message-ID: <demo{i}@example.org>", "MIME-Version: 1.0"]
    html = i == 0 or rnd.random() < 0.4  # the newest one, in the inbox, is HTML
    attach = rnd.random() < 0.25
    part_text = ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 base64.encodebytes(text.encode()).decode().replace("\n", "\r\n"))
    if html:
        paragraphs = "".join(f"<p>{line}</p>" for line in text.split("\n\n"))
        page = (f"<html><body style='font-family:sans-serif'><h2 style='color:#1b3f8b'>{subject}</h2>"
                f"{paragraphs}<table border=1 cellpadding=4><tr><td>A</td><td>42</td></tr></table></body></html>")
        part_html = ("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     base64.encodebytes(page.encode()).decode().replace("\n", "\r\n"))
        body_part = ("Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n" + part_text +
                     "\r\n--alt\r\n" + part_html + "\r\n--alt--\r\n")
    else:
        body_part = part_text
    if attach:
        name = rnd.choice(["ordre-du-jour.pdf", "notes.txt", "photo.jpg", "devis 2026.pdf"])
        data = base64.encodebytes(os.urandom(rnd.randint(2000, 30000))).decode().replace("\n", "\r\n")
        body = ("Content-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\n" + body_part + "\r\n--mix\r\n" +
                f"Content-Type: application/octet-stream; name=\"{name}\"\r\n"
                f"Content-Disposition: attachment; filename=\"{name}\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                data + "\r\n--mix--\r\n")
        head.append(body.split("\r\n", 1)[0])
        body = body.split("\r\n", 1)[1]
    else:
        head.append(body_part.split("\r\n", 1)[0])
        body = body_part.split("\r\n", 1)[1]
    raw = ("\r\n".join(head) + "\r\n" + body).encode()
    return folder, raw


now = int(time.time())
for i in range(count):
    when = now - i * rnd.randint(1200, 14400)
    folder, raw = message(i, when)
    box = os.path.join(root, folder) if folder else root
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(box, sub), exist_ok=True)
    seen = folder != "" or rnd.random() < 0.6
    flags = ("F" if rnd.random() < 0.08 else "") + ("S" if seen else "")
    path = os.path.join(box, "cur", f"{when}.M{i}P1.demo,S={len(raw)}:2,{flags}")
    with open(path, "wb") as f:
        f.write(raw)
    os.utime(path, (when, when))
print(f"{count} messages written under {root}")
