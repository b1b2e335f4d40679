<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_TW">
<context>
    <name>cli</name>
    <message>
        <source>沒有動它。同步做完再試一次，或加 --force 照樣做。</source>
        <translation>Nothing was touched. Try again once the sync is done, or add --force to go ahead anyway.</translation>
    </message>
    <message>
        <source>--force 只能跟 open 或 lock 一起用</source>
        <translation>--force goes with open and lock</translation>
    </message>
    <message>
        <source>不認得的選項 %1</source>
        <translation>unknown option %1</translation>
    </message>
    <message>
        <source>--no-wipe 和 --guard 只能跟 lock 一起用</source>
        <translation>--no-wipe and --guard go with lock</translation>
    </message>
    <message>
        <source>--pin 只能跟 open 或 view 一起用</source>
        <translation>--pin goes with open and view</translation>
    </message>
    <message>
        <source>已停止。</source>
        <translation>Stopped.</translation>
    </message>
    <message>
        <source>✘ 系統的鑰匙圈（keyring）%1 秒都沒有回應，沒有做完。先在桌面上把鑰匙圈解鎖，再試一次。</source>
        <translation>✘ The system keyring did not answer within %1 seconds; nothing was finished. Unlock the keyring on the desktop and try again.</translation>
    </message>
    <message>
        <source>正在等系統的鑰匙圈（keyring）回應…（它可能在等人解鎖；最多等 %1 秒）</source>
        <translation>Waiting for the system keyring to answer… (it may be waiting to be unlocked; giving up after %1 seconds)</translation>
    </message>
    <message>
        <source>⚠ %1 個加密檔有問題（共 %2 個）</source>
        <translation>⚠ Encrypted files with problems: %1 (of %2)</translation>
    </message>
    <message>
        <source>✅ %1 個加密檔都完好</source>
        <translation>✅ Every encrypted file is intact (%1)</translation>
    </message>
    <message>
        <source>  create FOLDER          把 FOLDER 變成加密資料夾（新密碼要輸入兩次）
</source>
        <translation>  create FOLDER          make FOLDER a vault (asks for a new password twice)
</translation>
    </message>
    <message>
        <source>  lock FOLDER            就地把資料夾上鎖（不用密碼）
      --no-wipe          刪掉原檔前不先用 0 覆寫
      --guard            上鎖後防止資料夾被刪除、被修改（open 和每次改這個資料夾的
                         設定時會先解除）
      --force            同步程式看起來還在傳這個資料夾時也照樣上鎖
</source>
        <translation>  lock FOLDER            lock the folder in place (needs no password)
      --no-wipe          delete plain files without overwriting them with zeros first
      --guard            protect the locked folder against deletion and change (lifted
                         again by open and by every change of the vault&apos;s settings)
      --force            lock even a folder that a sync tool seems still to bring over
</translation>
    </message>
    <message>
        <source>  open FOLDER            打開資料夾：插著能開它的 USB KEY 就用 KEY，不然用密碼
      --pin              問 PIN，不問密碼
      --force            同步程式看起來還在傳這個資料夾時也照樣打開
</source>
        <translation>  open FOLDER            open the folder: with a plugged USB key that opens it, else with
                         its password
      --pin              ask for the PIN instead of the password
      --force            open even a folder that a sync tool seems still to bring over
</translation>
    </message>
    <message>
        <source>  state FOLDER           印出資料夾的狀態（locked、open、partial、empty 或 missing），
                         第二行印 &quot;guarded&quot; 或 &quot;not guarded&quot;（有沒有防止刪除）
</source>
        <translation>  state FOLDER           print the folder&apos;s state (locked, open, partial, empty or missing)
                         and, on a second line, &quot;guarded&quot; or &quot;not guarded&quot;
</translation>
    </message>
    <message>
        <source>  check FOLDER           用密碼把每個加密檔從頭讀到最後一塊，列出驗證不過的；
                         什麼都不寫
</source>
        <translation>  check FOLDER           read every entry through its last chunk with the password and
                         report each one that fails to authenticate; writes nothing
</translation>
    </message>
    <message>
        <source>  password FOLDER        改密碼（先問現在的密碼，再問新密碼兩次）；PIN 和 USB KEY
                         照樣能用
</source>
        <translation>  password FOLDER        change the vault&apos;s password (asks for the present one first, then
                         the new one twice); the PIN and the USB keys keep working
</translation>
    </message>
    <message>
        <source>  pin set FOLDER         設定或更換 PIN（6～12 碼數字，只有這台電腦的這個帳號能用）；
                         會先問密碼
</source>
        <translation>  pin set FOLDER         set or change the vault&apos;s PIN (6 to 12 digits, for this account
                         on this computer); asks for the password first
</translation>
    </message>
    <message>
        <source>  pin clear FOLDER       取消 PIN；會先問密碼
</source>
        <translation>  pin clear FOLDER       remove the vault&apos;s PIN; asks for the password first
</translation>
    </message>
    <message>
        <source>  key make DRIVE FOLDER  把 DRIVE（掛載點）上的 USB KEY 綁到這個資料夾，隨身碟上還沒有
                         KEY 檔就做一個；會先問密碼
      --label NAME       新 KEY 的名稱（沒給就用資料夾的名字）
</source>
        <translation>  key make DRIVE FOLDER  bind a USB key on DRIVE (a mount point) to the vault, making the
                         key file when the drive has none; asks for the password first
      --label NAME       the new key&apos;s name (default: the folder&apos;s name)
</translation>
    </message>
    <message>
        <source>  key revoke FOLDER KID  KEY KID 從此開不了這個資料夾；會先問密碼
</source>
        <translation>  key revoke FOLDER KID  the key KID no longer opens the vault; asks for the password first
</translation>
    </message>
    <message>
        <source>  keys                   列出插著的 KEY（複製到別的磁碟上的會標出來）
</source>
        <translation>  keys                   list the plugged keys (copies on another drive are marked)
</translation>
    </message>
    <message>
        <source>  find                   列出插著的 KEY 裡記著的加密資料夾
</source>
        <translation>  find                   list the vault folders recorded in the plugged keys
</translation>
    </message>
    <message>
        <source>用法：fennik-cli COMMAND FOLDER [OPTIONS]

指令：
</source>
        <translation>usage: fennik-cli COMMAND FOLDER [OPTIONS]

Commands:
</translation>
    </message>
    <message>
        <source>
選項：
  --password-stdin       從標準輸入一行一行讀密碼（password 和 pin set 再接著讀新密碼
                         或新 PIN），不在終端機上問
  -h, --help             顯示這段說明

結束碼：0 做完；1 做完但有個別項目出錯，或被停下來（Ctrl-C）；2 密碼不對或加密資料夾
有問題；3 用法不對或這個資料夾不能加密。
</source>
        <translation>
Options:
  --password-stdin       read the password (and then the new password or PIN, for password
                         and pin set) from lines of standard input instead of asking on the
                         terminal
  -h, --help             show this text

Exit codes: 0 done; 1 done with per-item errors, or stopped (Ctrl-C); 2 wrong password or
vault error; 3 bad usage or ineligible folder.
</translation>
    </message>
    <message>
        <source>不認得的指令 %1</source>
        <translation>unknown command %1</translation>
    </message>
    <message>
        <source>這個資料夾沒有這把 KEY：%1</source>
        <translation>This folder has no such key: %1</translation>
    </message>
    <message>
        <source>✅ 已撤銷 KEY %1</source>
        <translation>✅ Revoked key %1</translation>
    </message>
    <message>
        <source>
&#x3000;%1：%2</source>
        <translation>
  %1: %2</translation>
    </message>
    <message>
        <source>「%1」不是磁碟。USB KEY 要做在這些磁碟之一（給它的掛載點）：%2</source>
        <translation>&quot;%1&quot; is not a drive. A USB key must be made on one of these drives (give its mount point):%2</translation>
    </message>
    <message>
        <source>
&#x3000;（沒有）</source>
        <translation>
  (none)</translation>
    </message>
    <message>
        <source>✅ 已做好 USB KEY「%1」（%2，資料夾 %3）</source>
        <translation>✅ USB key &quot;%1&quot; is ready (%2, folder %3)</translation>
    </message>
    <message>
        <source>沒有插著的 KEY</source>
        <translation>No keys plugged in</translation>
    </message>
    <message>
        <source>	（複製的，不能用）</source>
        <translation>	(a copy, unusable)</translation>
    </message>
    <message>
        <source>✘ 發生了預料之外的錯誤，沒有做完。</source>
        <translation>✘ An unexpected error occurred; the task was not finished.</translation>
    </message>
    <message>
        <source>✅ 已取消 PIN</source>
        <translation>✅ PIN removed</translation>
    </message>
    <message>
        <source>新 PIN（6～12 碼數字）：</source>
        <translation>New PIN (6 to 12 digits): </translation>
    </message>
    <message>
        <source>再輸入一次：</source>
        <translation>Enter it again: </translation>
    </message>
    <message>
        <source>✅ 已設定 PIN（只有這台電腦的這個帳號能用）</source>
        <translation>✅ PIN set (it works only for this account on this computer)</translation>
    </message>
    <message>
        <source>--password-stdin：標準輸入沒有「%1」這一行（已經讀完了）。</source>
        <translation>--password-stdin: standard input has no line for &quot;%1&quot; (it has ended).</translation>
    </message>
    <message>
        <source>沒有終端機可以輸入密碼：請用 --password-stdin</source>
        <translation>No terminal to type the password on: use --password-stdin</translation>
    </message>
    <message>
        <source>PIN：</source>
        <translation>PIN: </translation>
    </message>
    <message>
        <source>密碼：</source>
        <translation>Password: </translation>
    </message>
    <message>
        <source>這個資料夾已經是加密資料夾了。</source>
        <translation>This folder is already an encrypted folder.</translation>
    </message>
    <message>
        <source>新密碼：</source>
        <translation>New password: </translation>
    </message>
    <message>
        <source>✅ 已建立加密資料夾「%1」（還沒上鎖）</source>
        <translation>✅ Created the encrypted folder &quot;%1&quot; (not locked yet)</translation>
    </message>
    <message>
        <source>✘ 建立失敗：%1</source>
        <translation>✘ Could not create it: %1</translation>
    </message>
    <message>
        <source>✅ 已改密碼：%1</source>
        <translation>✅ Password changed: %1</translation>
    </message>
    <message>
        <source>  view FOLDER MOUNTPOINT 在 MOUNTPOINT（一個空資料夾）唯讀地看鎖著的資料夾，按 Ctrl-C
                         結束；用 KEY、密碼或 --pin；資料夾一直鎖著，不寫任何一般檔案
                         到磁碟上
      --pin              問 PIN，不問密碼
</source>
        <translation>  view FOLDER MOUNTPOINT read the locked folder through a read-only mount at MOUNTPOINT (an
                         empty folder) until Ctrl-C, with a key, the password or --pin;
                         the folder stays locked and nothing plain is written to disk
      --pin              ask for the PIN instead of the password
</translation>
    </message>
    <message>
        <source>%1 個檔案、%2 個資料夾</source>
        <translation>%1 files, %2 folders</translation>
    </message>
    <message>
        <source>掛載點要是一個已經有的空資料夾：%1</source>
        <translation>The mount point must be an existing empty folder: %1</translation>
    </message>
    <message>
        <source>✘ 瀏覽失敗：%1</source>
        <translation>✘ Could not start viewing: %1</translation>
    </message>
    <message>
        <source>👁 正在瀏覽「%1」（%2）：%3，在 %4。只能讀，不會寫出任何明文；按 Ctrl-C 結束。</source>
        <translation>👁 Viewing &quot;%1&quot; (%2): %3, at %4. Read only; nothing plain is written anywhere. Press Ctrl-C to end.</translation>
    </message>
    <message>
        <source>瀏覽被從外面卸載了。</source>
        <translation>The view was unmounted from outside.</translation>
    </message>
    <message>
        <source>加密資料夾不見了或換成別的了，結束瀏覽。</source>
        <translation>The vault folder is gone or is another vault now; the view ends.</translation>
    </message>
    <message>
        <source>資料夾變了，現在看得到 %1。</source>
        <translation>The folder changed; the view now shows %1.</translation>
    </message>
    <message>
        <source>還有檔案被別的程式開著；照樣結束瀏覽，那個程式再讀就會失敗。</source>
        <translation>A file was still open in another program; the view ended anyway, and that program&apos;s next read fails.</translation>
    </message>
    <message>
        <source>已結束瀏覽「%1」</source>
        <translation>Stopped viewing &quot;%1&quot;</translation>
    </message>
</context>
<context>
    <name>entries</name>
    <message>
        <source>加密檔內容被改過或不完整：%1</source>
        <translation>Encrypted file was altered or is incomplete: %1</translation>
    </message>
    <message>
        <source>不是加密檔：%1</source>
        <translation>Not an encrypted file: %1</translation>
    </message>
    <message>
        <source>加密檔被改過或不屬於這個資料夾：%1</source>
        <translation>Encrypted file was altered or does not belong to this folder: %1</translation>
    </message>
    <message>
        <source>加密檔開頭壞了：%1</source>
        <translation>Encrypted file has a damaged header: %1</translation>
    </message>
    <message>
        <source>加密檔記的資料格式不對：%1</source>
        <translation>Encrypted file holds malformed data: %1</translation>
    </message>
    <message>
        <source>加密檔記的路徑不安全，已略過：%1</source>
        <translation>Encrypted file holds an unsafe path, skipped: %1</translation>
    </message>
    <message>
        <source>解出來的大小不對：%1</source>
        <translation>Decrypted size is wrong: %1</translation>
    </message>
    <message>
        <source>加密檔記的路徑跑到資料夾外面，已略過</source>
        <translation>Encrypted file holds a path that leads outside the folder, skipped</translation>
    </message>
    <message>
        <source>這個名稱含有這個磁碟不接受的字元（例如 ? * &quot; &lt; &gt; |），無法在這裡還原，加密檔留著</source>
        <translation>This name has characters this drive does not accept (such as ? * &quot; &lt; &gt; |): it cannot be restored here, and the encrypted file is kept</translation>
    </message>
    <message>
        <source>檔案在加密的時候被改動了（%1 → %2 bytes），請稍後再鎖一次</source>
        <translation>The file changed while it was being encrypted (%1 → %2 bytes); lock again later</translation>
    </message>
    <message>
        <source>這個名稱含有「:」、「\」或無效的字元，加密後無法原樣還原，已略過</source>
        <translation>This name contains &quot;:&quot;, &quot;\&quot; or invalid characters and could not be restored as it is, skipped</translation>
    </message>
    <message>
        <source>檔案在加密的時候被改動了</source>
        <translation>The file changed while it was being encrypted</translation>
    </message>
    <message>
        <source>這個位置在上鎖的時候被換成了連結，已略過</source>
        <translation>This item was replaced by a link during locking, skipped</translation>
    </message>
</context>
<context>
    <name>errors</name>
    <message>
        <source>這個檔案系統不能在原處改名（例如 overlayfs 的下層）</source>
        <translation>This file system cannot rename it where it is (for example the lower layer of an overlayfs)</translation>
    </message>
    <message>
        <source>%1（錯誤碼 %2）</source>
        <translation>%1 (error code %2)</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>預料之外的錯誤：%1</source>
        <translation>Unexpected error: %1</translation>
    </message>
    <message>
        <source>預料之外的錯誤</source>
        <translation>Unexpected error</translation>
    </message>
    <message>
        <source>被別的程式開著（先關掉用到它的程式）</source>
        <translation>Open in another program (close the program using it first)</translation>
    </message>
    <message>
        <source>被別的程式開著或沒有權限（先關掉用到它的程式）</source>
        <translation>Open in another program, or no permission (close the program using it first)</translation>
    </message>
    <message>
        <source>磁碟是唯讀的，無法寫入</source>
        <translation>The drive is read-only and cannot be written to</translation>
    </message>
    <message>
        <source>磁碟空間不夠</source>
        <translation>Not enough space on the drive</translation>
    </message>
    <message>
        <source>這個資料夾正在被另一個操作使用（上鎖、打開或儲存設定），請等它做完再試</source>
        <translation>This folder is in use by another operation (locking, opening or saving settings); wait for it to finish and try again</translation>
    </message>
    <message>
        <source>資料夾在處理的時候被搬走或換掉了，已停止：%1</source>
        <translation>The folder was moved or replaced while it was being processed; stopped: %1</translation>
    </message>
    <message>
        <source>輸入的一行超過 %1 KiB，不是密碼或 PIN，不用它。</source>
        <translation>The line entered is longer than %1 KiB: it is no password or PIN and is not used.</translation>
    </message>
</context>
<context>
    <name>folders</name>
    <message>
        <source>這個資料夾是「%1」用 bind mount 掛到這裡的，請直接選「%1」。</source>
        <translation>This folder is &quot;%1&quot; bind-mounted here; choose &quot;%1&quot; itself.</translation>
    </message>
    <message>
        <source>這個資料夾是別的資料夾用 bind mount 掛到這裡的，請直接選原本那個資料夾。</source>
        <translation>This folder is another folder bind-mounted here; choose the original folder itself.</translation>
    </message>
    <message>
        <source>不能整顆磁碟加密，請選一個資料夾。</source>
        <translation>A whole drive cannot be encrypted; choose a folder.</translation>
    </message>
    <message>
        <source>這是系統或使用者設定的資料夾（或包含它），不能加密。</source>
        <translation>This is (or contains) a system or user settings folder and cannot be encrypted.</translation>
    </message>
    <message>
        <source>系統資料夾裡面的東西不能加密。</source>
        <translation>What is inside a system folder cannot be encrypted.</translation>
    </message>
    <message>
        <source>這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。</source>
        <translation>This folder contains this program itself and cannot be encrypted (once locked, it could not be opened again).</translation>
    </message>
    <message>
        <source>上層資料夾已經是加密資料夾了。</source>
        <translation>A folder above it is already an encrypted folder.</translation>
    </message>
    <message>
        <source>找不到這個資料夾。</source>
        <translation>This folder cannot be found.</translation>
    </message>
    <message>
        <source>裡面已經有加密資料夾（%1），不能再包一層。</source>
        <translation>It already contains an encrypted folder (%1); encrypted folders cannot be nested.</translation>
    </message>
    <message>
        <source>✘ %1：%2</source>
        <translation>✘ %1: %2</translation>
    </message>
    <message>
        <source>這顆磁碟不是 NTFS（例如 FAT32／exFAT 隨身碟），沒有權限功能，擋不了刪除</source>
        <translation>This drive is not NTFS (a FAT32/exFAT USB drive, for example): it has no permissions, so deletion cannot be blocked</translation>
    </message>
    <message>
        <source>改不了權限（%1）</source>
        <translation>Could not change permissions (%1)</translation>
    </message>
    <message>
        <source>⚠ %1：這個檔案還有別的名稱（硬連結），內容留在那些名稱下，所以只刪除了這個名稱，沒有覆寫</source>
        <translation>⚠ %1: this file has other names (hard links) that keep its content, so only this name was deleted, without overwriting</translation>
    </message>
    <message>
        <source>⚠ %1：加密檔記的擁有者（uid %2，gid %3）不是這個資料夾的擁有者，沒有還原，改給資料夾的擁有者</source>
        <translation>⚠ %1: the owner recorded in the encrypted file (uid %2, gid %3) is not this folder&apos;s owner; it was not restored, and the folder&apos;s owner owns it instead</translation>
    </message>
    <message>
        <source>這裡的檔案系統（%1）改寫時會寫到新的位置</source>
        <translation>this file system (%1) writes every change to new blocks</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
    <message>
        <source>這顆是固態硬碟，寫進去的零會落在別的記憶格</source>
        <translation>this is a solid-state disk: the zeros land on other flash cells</translation>
    </message>
    <message>
        <source>這裡有快照，快照裡還留著原來的檔案</source>
        <translation>a snapshot here still holds the original files</translation>
    </message>
    <message>
        <source>⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：%1。覆寫還是會做，但原檔的內容可能還留在磁碟上別的地方。要確實保護，請用整顆磁碟加密，或只用「瀏覽」讀檔、不要打開（不會寫出明文）。</source>
        <translation>⚠ Overwriting the original files with zeros when locking cannot remove their old content here: %1. The files are still overwritten, but their content may remain elsewhere on the disk. For real protection use full-disk encryption, or read files with &quot;View&quot; instead of opening the vault (it writes nothing plain).</translation>
    </message>
</context>
<context>
    <name>keys</name>
    <message>
        <source>隨身碟</source>
        <translation>USB drive</translation>
    </message>
    <message>
        <source>硬碟</source>
        <translation>hard disk</translation>
    </message>
    <message>
        <source>沒有名稱</source>
        <translation>no name</translation>
    </message>
    <message>
        <source>%1 %2（%3）</source>
        <translation>%1 %2 (%3)</translation>
    </message>
    <message>
        <source>%1 %2（%3，%4 GB）</source>
        <translation>%1 %2 (%3, %4 GB)</translation>
    </message>
</context>
<context>
    <name>progress</name>
    <message>
        <source>%1／%2 個檔案</source>
        <translation>%1 / %2 files</translation>
    </message>
    <message>
        <source>還要約 %1 秒</source>
        <translation>about %1 s left</translation>
    </message>
    <message>
        <source>還要約 %1 分鐘</source>
        <translation>about %1 min left</translation>
    </message>
    <message>
        <source>還要約 %1 小時 %2 分鐘</source>
        <translation>about %1 h %2 min left</translation>
    </message>
</context>
<context>
    <name>secrets</name>
    <message>
        <source>兩次輸入的密碼不一樣。</source>
        <translation>The two passwords do not match.</translation>
    </message>
    <message>
        <source>兩次輸入的 PIN 不一樣。</source>
        <translation>The two PINs do not match.</translation>
    </message>
    <message>
        <source>兩次不一樣。</source>
        <translation>The two entries do not match.</translation>
    </message>
</context>
<context>
    <name>summary</name>
    <message>
        <source>▶ 檢查「%1」</source>
        <translation>▶ Checking &quot;%1&quot;</translation>
    </message>
    <message>
        <source>✘ 檢查失敗：%1</source>
        <translation>✘ Check failed: %1</translation>
    </message>
    <message>
        <source>已停止檢查「%1」：查了 %2 個加密檔（共 %3 個），%4 個有問題</source>
        <translation>Stopped checking &quot;%1&quot;: %2 of %3 encrypted files checked, %4 with problems</translation>
    </message>
    <message>
        <source>⚠ 已檢查「%1」：%2 個加密檔有問題（共 %3 個）</source>
        <translation>⚠ Checked &quot;%1&quot;: %2 encrypted files with problems (of %3)</translation>
    </message>
    <message>
        <source>✅ 已檢查「%1」：%2 個加密檔都完好</source>
        <translation>✅ Checked &quot;%1&quot;: all %2 encrypted files are intact</translation>
    </message>
    <message>
        <source>⚠「%1」旁邊有同步程式留下的設定檔衝突副本：%2（兩台裝置同時改過設定；確定現在的設定是對的以後再刪掉它）</source>
        <translation>⚠ Beside &quot;%1&quot; a sync tool left a conflict copy of the vault file: %2 (two devices changed the settings at once; delete it once the settings in force are right).</translation>
    </message>
    <message>
        <source>　要再做一次：按「設定…」再改一次。</source>
        <translation>  To make it again: press &quot;Settings…&quot; and change it once more.</translation>
    </message>
    <message>
        <source>　要再做一次：fennik-cli password、pin set 或 key make（看蓋掉的是哪一項）。</source>
        <translation>  To make it again: fennik-cli password, pin set or key make (whichever was replaced).</translation>
    </message>
    <message>
        <source>⚠「%1」：在這台電腦改的 USB KEY 被另一台裝置存的設定檔蓋掉了（同步時後存的那份贏了）。</source>
        <translation>⚠ &quot;%1&quot;: the USB key change made on this computer was replaced by the vault file another device saved (the later save won the sync).</translation>
    </message>
    <message>
        <source>⚠「%1」：在這台電腦設的 PIN 被另一台裝置存的設定檔蓋掉了（同步時後存的那份贏了）。</source>
        <translation>⚠ &quot;%1&quot;: the PIN set on this computer was replaced by the vault file another device saved (the later save won the sync).</translation>
    </message>
    <message>
        <source>⚠「%1」：在這台電腦改的密碼被另一台裝置存的設定檔蓋掉了（同步時後存的那份贏了）。新密碼打不開，能打開的是那一份的密碼（可能是改之前的舊密碼）。</source>
        <translation>⚠ &quot;%1&quot;: the password changed on this computer was replaced by the vault file another device saved (the later save won the sync). The new password does not open it; the password of that file does (perhaps the old one).</translation>
    </message>
    <message>
        <source>ℹ「%1」在 %2 同步的資料夾裡：別的裝置上還是一般檔案，要等它們同步到這次上鎖才會變成加密檔。</source>
        <translation>ℹ &quot;%1&quot; is in a folder that %2 syncs: the other devices hold plain files until they have synced this lock.</translation>
    </message>
    <message>
        <source>「%1」看起來還在同步：%2
現在打開只會打開已經同步過來的那一部分。最好等同步做完再打開。</source>
        <translation>&quot;%1&quot; looks still to be syncing: %2
An open now opens only the part that has arrived. Better wait until the sync is done.</translation>
    </message>
    <message>
        <source>「%1」看起來還在同步：%2
現在上鎖只會鎖到已經同步過來的那一部分。最好等同步做完再上鎖。</source>
        <translation>&quot;%1&quot; looks still to be syncing: %2
A lock now locks only the part that has arrived. Better wait until the sync is done.</translation>
    </message>
    <message>
        <source>還在同步？（%1）</source>
        <translation>still syncing? (%1)</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>加密檔旁邊有和它們一樣大的一般檔案</source>
        <translation>plain files of the sizes the entries hold lie beside them</translation>
    </message>
    <message>
        <source>有加密檔，設定檔還沒到</source>
        <translation>it holds entries but the vault file has not arrived</translation>
    </message>
    <message>
        <source>裡面有同步程式的暫存檔</source>
        <translation>a sync tool's temporary files are in it</translation>
    </message>
    <message>
        <source>　%1：%2</source>
        <translation>  %1: %2</translation>
    </message>
    <message>
        <source>⚠ %1 個沒鎖成功，還是一般檔案：</source>
        <translation>⚠ Not locked, still plain files: %1:</translation>
    </message>
    <message>
        <source>上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。</source>
        <translation>Locking writes each encrypted file before it removes the original, so it needs free space of at least the size of the largest file.</translation>
    </message>
    <message>
        <source>最大的檔案 %1，這顆磁碟剩 %2。</source>
        <translation>Largest file: %1; free on this drive: %2.</translation>
    </message>
    <message>
        <source>再加上一定要多留的 %1，一共要 %2 才能上鎖。</source>
        <translation>On top of that, %1 is always kept spare: locking needs %2 in all.</translation>
    </message>
    <message>
        <source>▶ 上鎖「%1」</source>
        <translation>▶ Locking &quot;%1&quot;</translation>
    </message>
    <message>
        <source>▶ 打開「%1」（%2）</source>
        <translation>▶ Opening &quot;%1&quot; (%2)</translation>
    </message>
    <message>
        <source>✘ 上鎖失敗：%1</source>
        <translation>✘ Locking failed: %1</translation>
    </message>
    <message>
        <source>✘ 打開失敗：%1</source>
        <translation>✘ Opening failed: %1</translation>
    </message>
    <message>
        <source>✅ 已上鎖「%1」：%2 個檔案（%3）、%4 個資料夾</source>
        <translation>✅ Locked &quot;%1&quot;: files: %2 (%3), folders: %4</translation>
    </message>
    <message>
        <source>&#x3000;略過連結（不屬於這個資料夾）：%1</source>
        <translation>  Skipped a link (not part of this folder): %1</translation>
    </message>
    <message>
        <source>⚠ %1 個沒鎖成功，還是一般檔案。關掉用到它們的程式後再按一次「上鎖」。</source>
        <translation>⚠ Not locked, still plain files: %1. Close the programs using them and press &quot;Lock&quot; again.</translation>
    </message>
    <message>
        <source>⚠ 資料夾裡還有 %1 個一般檔案沒上鎖（上鎖的時候加進來或改動的），再按一次「上鎖」。</source>
        <translation>⚠ Plain files still in the folder, not locked (added or changed during locking): %1. Press &quot;Lock&quot; again.</translation>
    </message>
    <message>
        <source>🛡 已防止刪除：這個資料夾和裡面的檔案刪不掉、改不了（按「打開」時自動解除）</source>
        <translation>🛡 Protected against deletion: this folder and its files cannot be deleted or changed (lifted by &quot;Open&quot;)</translation>
    </message>
    <message>
        <source>⚠ 防止刪除沒加上：%1</source>
        <translation>⚠ Deletion protection not applied: %1</translation>
    </message>
    <message>
        <source>沒開</source>
        <translation>not turned on</translation>
    </message>
    <message>
        <source>✅ 已打開「%1」：%2 個檔案、%3 個資料夾</source>
        <translation>✅ Opened &quot;%1&quot;: files: %2, folders: %3</translation>
    </message>
    <message>
        <source>&#x3000;同名檔已存在：%1 → 另存成 %2</source>
        <translation>  A file of that name exists: %1 → saved as %2</translation>
    </message>
    <message>
        <source>⚠ %1 個沒解開（看上面的紅字）</source>
        <translation>⚠ Not decrypted: %1 (see the red lines above)</translation>
    </message>
</context>
<context>
    <name>unlock</name>
    <message>
        <source>插著的 KEY 開不了這個資料夾（KEY 被撤銷了？），改用密碼。</source>
        <translation>The plugged-in key does not open this folder (was it revoked?); using the password instead.</translation>
    </message>
    <message>
        <source>（從別的磁碟開機的系統裡 PIN 不能用）</source>
        <translation>(no PIN when started from another disk)</translation>
    </message>
    <message>
        <source>USB KEY</source>
        <translation>USB key</translation>
    </message>
    <message>
        <source>這次已驗證過</source>
        <translation>verified earlier</translation>
    </message>
    <message>
        <source>PIN</source>
        <translation>PIN</translation>
    </message>
    <message>
        <source>密碼</source>
        <translation>password</translation>
    </message>
    <message>
        <source>密碼不對。</source>
        <translation>Wrong password.</translation>
    </message>
    <message>
        <source>PIN 錯太多次，已經作廢。請改用密碼或 USB KEY，打開後可以重設 PIN。</source>
        <translation>Too many wrong PINs: the PIN no longer works. Use the password or a USB key; once the folder is open, you can set a new PIN.</translation>
    </message>
    <message>
        <source>PIN 不對，還可以試 %1 次（錯 %2 次 PIN 就作廢，要改用密碼）。</source>
        <translation>Wrong PIN. Tries left: %1 (after %2 wrong tries the PIN stops working and the password is needed).</translation>
    </message>
    <message>
        <source>%1
請改用密碼。</source>
        <translation>%1
Use the password instead.</translation>
    </message>
</context>
<context>
    <name>vault</name>
    <message>
        <source>加密資料夾的設定檔格式不對</source>
        <translation>The encrypted folder&apos;s settings file is malformed</translation>
    </message>
    <message>
        <source>綁定帳號的加密解不開（不是設定 PIN 的那台電腦的那個帳號，或在從別的磁碟開機的系統裡）</source>
        <translation>The account-bound sealing cannot unseal it (not the user account on the computer that set the PIN, or on a system started from another disk)</translation>
    </message>
    <message>
        <source>PIN 是 6～12 碼數字。</source>
        <translation>A PIN is 6 to 12 digits.</translation>
    </message>
    <message>
        <source>PIN 太好猜（同一個數字或連號），換一組。</source>
        <translation>This PIN is too easy to guess (one digit repeated, or a run); choose another.</translation>
    </message>
    <message>
        <source>綁定帳號的加密失敗（%1）</source>
        <translation>The account-bound sealing failed (%1)</translation>
    </message>
    <message>
        <source>這個資料夾沒有設定 PIN</source>
        <translation>This folder has no PIN set</translation>
    </message>
    <message>
        <source>PIN 資料不是 ASCII</source>
        <translation>The PIN data is not ASCII</translation>
    </message>
    <message>
        <source>PIN 資料少了 nonce 或 ct</source>
        <translation>The PIN data lacks nonce or ct</translation>
    </message>
    <message>
        <source>密碼至少 %1 個字。</source>
        <translation>The password needs at least %1 characters.</translation>
    </message>
    <message>
        <source>密碼要混用至少兩種：小寫、大寫、數字、符號（中文也算符號）。</source>
        <translation>The password must mix at least two kinds: lowercase, uppercase, digits, symbols (Chinese characters count as symbols).</translation>
    </message>
    <message>
        <source>這不是加密資料夾（找不到 %1）</source>
        <translation>This is not an encrypted folder (%1 not found)</translation>
    </message>
    <message>
        <source>加密資料夾的設定檔讀不出來：%1</source>
        <translation>The encrypted folder&apos;s settings file cannot be read: %1</translation>
    </message>
    <message>
        <source>資料夾裡已經有一個叫「%1」的檔案或資料夾，請先把它改名或移走。</source>
        <translation>The folder already holds a file or folder named &quot;%1&quot;; rename or move it first.</translation>
    </message>
</context>
<context>
    <name>view</name>
    <message>
        <source>加密檔記的位置已經被別的檔案佔了，沒有列出：%1</source>
        <translation>Another file already stands where this encrypted file belongs; not listed: %1</translation>
    </message>
</context>
</TS>
