// Demo project provisioning run by the first-launch gate after the first choice of the managed root.
// The Project Import executor is not part of this build yet, so the demo is skipped with a reason
// the gate reports; the application is never blocked by it.

export type DemoProvisioningStatus = "IMPORTED" | "EXISTING_DEMO_SELECTED" | "SKIPPED_NONEMPTY" | "SKIPPED_UNKNOWN" | "FAILED";

export interface DemoProvisioningResult {
  status: DemoProvisioningStatus;
  technicalCode?: string;
  projectId?: string;
  canContinue: true;
}

export async function provisionDemoProject(): Promise<DemoProvisioningResult> {
  return { status: "SKIPPED_UNKNOWN", technicalCode: "DEMO_IMPORT_EXECUTOR_UNAVAILABLE", canContinue: true };
}
